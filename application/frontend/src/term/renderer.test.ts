import { describe, expect, it } from "vitest";
import { chooseRenderer, readRendererSetting, type RendererSetting, type WebglProbe } from "./renderer";

describe("the terminal's renderer", () => {
  const gpu: WebglProbe = { available: true, renderer: "ANGLE (NVIDIA, NVIDIA GeForce RTX 3060 Direct3D11 vs_5_0 ps_5_0)" };
  const hidden: WebglProbe = { available: true, renderer: "" };
  const none: WebglProbe = { available: false };
  const software = [
    "Google SwiftShader",
    "ANGLE (Google, Vulkan 1.3.0 (SwiftShader Device (Subzero) (0x0000C0DE)), SwiftShader driver)",
    "llvmpipe (LLVM 15.0.6, 256 bits)",
    "Mesa OffScreen",
    "ANGLE (Microsoft, Microsoft Basic Render Driver Direct3D11 vs_5_0 ps_5_0)",
    "softpipe",
  ];

  it.each([
    ["auto", gpu, "webgl"],
    ["auto", hidden, "webgl"],
    ["auto", none, "dom"],
    ["webgl", none, "webgl"],
    ["dom", gpu, "dom"],
    ...software.map((renderer) => ["auto", { available: true, renderer }, "dom"] as const),
  ] as const)("setting %s with %j draws with %s", (setting, probe, want) => {
    expect(chooseRenderer(setting as RendererSetting, () => probe as WebglProbe)).toBe(want);
  });

  it("probes only when the setting leaves the choice open", () => {
    let probes = 0;
    const probe = (): WebglProbe => {
      probes++;
      return gpu;
    };
    chooseRenderer("dom", probe);
    chooseRenderer("webgl", probe);
    expect(probes).toBe(0);
    chooseRenderer("auto", probe);
    expect(probes).toBe(1);
  });

  it.each([
    [null, "auto"],
    ["", "auto"],
    ["webgl", "webgl"],
    ["dom", "dom"],
    ["canvas", "auto"],
  ])("reads the stored setting %j as %s", (stored, want) => {
    expect(readRendererSetting(stored)).toBe(want);
  });
});

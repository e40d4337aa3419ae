// Key presses in native windows: the application's key bindings, the
// developer tools keys, and the zoom keys a window may switch off.
#include <algorithm>
#include <cctype>
#include <cstdlib>

#include "shell/gtk_private.h"

namespace shell::native {

namespace {

bool IsZoomKey(guint keyval) {
  switch (keyval) {
    case GDK_KEY_plus:
    case GDK_KEY_equal:
    case GDK_KEY_KP_Add:
    case GDK_KEY_minus:
    case GDK_KEY_underscore:
    case GDK_KEY_KP_Subtract:
    case GDK_KEY_0:
    case GDK_KEY_KP_0:
    case GDK_KEY_KP_Insert:
      return true;
    default:
      return false;
  }
}

}  // namespace

std::vector<guint> KeyvalsFor(const std::string& key) {
  static const std::map<std::string, std::vector<guint>> named = {
      {"tab", {GDK_KEY_Tab, GDK_KEY_ISO_Left_Tab, GDK_KEY_KP_Tab}},
      {"enter", {GDK_KEY_Return, GDK_KEY_KP_Enter, GDK_KEY_ISO_Enter}},
      {"escape", {GDK_KEY_Escape}},
      {"space", {GDK_KEY_space, GDK_KEY_KP_Space}},
      {"backspace", {GDK_KEY_BackSpace}},
      {"delete", {GDK_KEY_Delete, GDK_KEY_KP_Delete}},
      {"insert", {GDK_KEY_Insert, GDK_KEY_KP_Insert}},
      {"home", {GDK_KEY_Home, GDK_KEY_KP_Home}},
      {"end", {GDK_KEY_End, GDK_KEY_KP_End}},
      {"pageup", {GDK_KEY_Page_Up, GDK_KEY_KP_Page_Up}},
      {"pagedown", {GDK_KEY_Page_Down, GDK_KEY_KP_Page_Down}},
      {"up", {GDK_KEY_Up, GDK_KEY_KP_Up}},
      {"down", {GDK_KEY_Down, GDK_KEY_KP_Down}},
      {"left", {GDK_KEY_Left, GDK_KEY_KP_Left}},
      {"right", {GDK_KEY_Right, GDK_KEY_KP_Right}},
      {"+", {GDK_KEY_plus, GDK_KEY_KP_Add}},
      {"-", {GDK_KEY_minus, GDK_KEY_KP_Subtract}},
  };
  if (auto it = named.find(key); it != named.end()) return it->second;
  if (key.size() >= 2 && key[0] == 'f')
    return {static_cast<guint>(GDK_KEY_F1 + std::atoi(key.c_str() + 1) - 1)};
  if (key.size() == 1) {
    std::vector<guint> keyvals{gdk_unicode_to_keyval(static_cast<guint32>(key[0]))};
    if (key[0] >= '0' && key[0] <= '9') keyvals.push_back(GDK_KEY_KP_0 + (key[0] - '0'));
    return keyvals;
  }
  return {};
}

bool NativeApplication::HandleKey(NativeWindow& w, GdkEventKey* ev) {
  const guint mods = ev->state & (GDK_CONTROL_MASK | GDK_SHIFT_MASK | GDK_MOD1_MASK);
  // The key as typed ("C" with shift, lowered to "c") and as printed on the
  // key cap (so "ctrl+shift+1" matches although shift+1 types "!").
  const guint typed = gdk_keyval_to_lower(ev->keyval);
  guint unshifted = 0;
  gdk_keymap_translate_keyboard_state(
      gdk_keymap_get_for_display(gtk_widget_get_display(w.window)), ev->hardware_keycode,
      static_cast<GdkModifierType>(ev->state & GDK_MOD2_MASK), ev->group, &unshifted, nullptr,
      nullptr, nullptr);
  auto has = [](const std::vector<guint>& keyvals, guint k) {
    return std::find(keyvals.begin(), keyvals.end(), k) != keyvals.end();
  };
  for (const auto& b : bindings_) {
    guint want = (b.chord.ctrl ? GDK_CONTROL_MASK : 0) | (b.chord.shift ? GDK_SHIFT_MASK : 0) |
                 (b.chord.alt ? GDK_MOD1_MASK : 0);
    // A symbol that needs shift to be typed ("ctrl+plus" on most layouts)
    // matches with or without shift, unless the binding names shift.
    bool symbol =
        b.chord.key.size() == 1 && !std::isalnum(static_cast<unsigned char>(b.chord.key[0]));
    bool typedHit =
        has(b.keyvals, typed) &&
        (mods == want || (symbol && !b.chord.shift && (mods & ~GDK_SHIFT_MASK) == want));
    bool keyCapHit = has(b.keyvals, unshifted) && mods == want;
    if (!typedHit && !keyCapHit) continue;
    std::string window = w.options.name;
    auto callback = b.callback;  // the callback may close this window
    callback(window);
    return true;
  }
  if (devtools_ && ((typed == GDK_KEY_F12 && mods == 0) ||
                    (typed == GDK_KEY_i && mods == (GDK_CONTROL_MASK | GDK_SHIFT_MASK)))) {
    webkit_web_inspector_show(webkit_web_view_get_inspector(w.view));
    return true;
  }
  if (w.options.disableZoomControl && (mods & GDK_CONTROL_MASK) &&
      (IsZoomKey(typed) || IsZoomKey(unshifted)))
    return true;
  return false;
}

gboolean NativeApplication::OnKeyPress(GtkWidget*, GdkEventKey* ev, gpointer data) {
  auto* w = static_cast<NativeWindow*>(data);
  return w->app->HandleKey(*w, ev);
}

}  // namespace shell::native

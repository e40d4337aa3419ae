// The binary frames exchanged with the page over the terminal socket. Every
// frame is one WebSocket message: a 17-byte header (operation code, the
// terminal's raw id, a sequence number) followed by the payload. Integers are
// little-endian.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "term/output.h"

namespace term {

// Operation codes. A frame may carry any byte here; codes outside this list
// are decoded as they are and ignored by the server.
enum class Op : std::uint8_t {
  Output = 1,   // program -> page: terminal output, sequence from 1
  Input = 2,    // page -> program: bytes for the shell
  Ack = 3,      // page -> program: output frame number processed
  Resize = 4,   // page -> program: columns then rows, 16 bits each
  Attach = 5,   // page -> program: send this terminal's output here
  Release = 6,  // both: stop sending (page), stopped (program)
};

// A decoded frame; payload points into the decoded message.
struct Frame {
  static constexpr std::size_t kHeaderSize = 17;
  Op op;
  RawID id;
  std::uint32_t seq;
  std::string_view payload;
};

// Header plus payload, ready to send as one binary message.
std::string EncodeFrame(Op op, const RawID& id, std::uint32_t seq, std::string_view payload = {});

// nullopt when the message is shorter than the header.
std::optional<Frame> DecodeFrame(std::string_view message);

struct TermSize {
  std::uint16_t columns;
  std::uint16_t rows;
};

// The resize payload: columns then rows. Bytes after the first four are
// ignored; nullopt when fewer than four.
std::string EncodeResize(TermSize size);
std::optional<TermSize> DecodeResize(std::string_view payload);

// The 24 hexadecimal characters of a terminal id as its 12 raw bytes;
// nullopt when the text is not exactly that.
std::optional<RawID> ParseRawID(std::string_view id);
// The id's text form: 24 lower-case hexadecimal characters.
std::string FormatRawID(const RawID& raw);

}  // namespace term

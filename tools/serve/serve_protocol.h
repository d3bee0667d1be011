// The socketcand text protocol as ravik-can serve speaks it: commands from
// the clients, frames and replies to them. No sockets here.
#pragma once

#include "ravik_can_frame.h"

#include <cstddef>
#include <cstdint>
#include <array>
#include <string>
#include <string_view>
#include <vector>

namespace ravik::serve {

using tools::Can_frame;

enum class Command_kind {
    open,        // < open BUS >
    rawmode,     // < rawmode >
    bcmmode,     // < bcmmode >
    controlmode, // < controlmode >
    echo,        // < echo >
    send,        // < send ID DLC BYTES... >, < sendrtr ID DLC >
    add,         // < add SECS USECS ID DLC BYTES... >: cyclic send
    update,      // < update ID DLC BYTES... >: new data for a cyclic send
    remove,      // < delete ID >
    subscribe,   // < subscribe SECS USECS ID >: frames with ID, at most one per interval
    unsubscribe, // < unsubscribe ID >: ends a subscription, filter or mux filter
    filter,      // < filter SECS USECS ID DLC MASK... >: frames whose masked data changed
    muxfilter,   // < muxfilter SECS USECS ID N MASK0... MASKn... >: per multiplex value
    statistics,  // < statistics MS >: the bus's figures every MS ms (0: no more)
    unsupported, // a socketcand command this server does not serve
    malformed,   // anything else
};

struct Command {
    Command_kind kind = Command_kind::malformed;
    std::string name;   // the command's word, as the client wrote it
    std::string bus;    // open
    Can_frame frame {}; // send, add, update, filter; delete, subscribe, unsubscribe: the identifier only
    uint64_t interval_us = 0; // add, subscribe, filter, muxfilter; statistics: the period
    // muxfilter: the multiplex mask, then one mask per multiplex value, 8 bytes each.
    std::vector<std::array<uint8_t, 8>> masks;
    std::string problem; // unsupported, malformed: for the error reply
};

// One message's text between '<' and '>', without them.
Command Parse_command(std::string_view text);

// " < frame 123 1700000000.123456 1122 >": a received frame; a remote
// frame is " < rtr 456 1700000000.123456 4 >" with its length. The leading
// space keeps back-to-back frames apart for readers that drop one character
// after the last whole message they parsed.
std::string Frame_message(const Can_frame& frame, int64_t time_us);

// " < error 20000040 1700000000.123456 >": an error frame in SocketCAN's
// terms, `error_class` with the error flag (0x40: bus off, 0x100: restarted).
std::string Error_frame_message(uint32_t error_class, int64_t time_us);

// "< error TEXT >".
std::string Error_message(std::string_view text);

// Splits a client's byte stream into messages. Bytes between messages other
// than white space, a message longer than the limit and a '<' inside a
// message are reported as bad input.
class Message_reader {
public:
    explicit Message_reader(size_t max_length) : max_length_(max_length) { }

    enum class Result { none, message, bad };
    // Consumes bytes from `in` until one result is ready; `in` keeps the rest.
    // message: `text` holds its text between the brackets. bad: `text` says why.
    Result Next(std::string_view& in, std::string& text);

private:
    enum class State { between, inside, garbage, overlong };
    size_t max_length_;
    State state_ = State::between;
    std::string message_;
};

} // namespace ravik::serve

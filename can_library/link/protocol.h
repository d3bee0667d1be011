// The link protocol between the library and the interface's firmware, byte
// for byte as it crosses the serial line. Constants only.
//
// Frame:  AC <body> AD, the body a type byte and the type's payload.
//         Inside the body AC, AD and AE are each sent as AE + the byte itself;
//         the two delimiters are never escaped.
//
//   connect                           AC 00 AD
//   keep-alive                        AC 03 AD
//   version answer 0x0105             AC 00 05 01 AD
//   select line 3                     AC 01 03 AD
//   CAN frame 0x123, data 11 22       AC 02 23 01 00 00 11 22 AD
//   CAN frame 0xAD, data AC           AC 02 AE AD 00 00 00 AE AC AD
//   bit timing 00 AD 45               AC 06 00 AE AD 45 AD
//   records body 05 AC                AC 05 AE AC AD
//
// Receiving: the receiver keeps no inside/outside state. An unescaped AC
// empties the body store, an unescaped AD hands the store over (even with no
// AC before it), an unescaped AE makes the next byte data whatever its value;
// every other byte is stored, up to Receive_body_size bytes.
//
// Acknowledgement: a received frame whose type equals that of the frame in
// flight acknowledges it (the version answer for connect). One frame is in
// flight at a time.
#pragma once

#include <cstddef>
#include <cstdint>

namespace ravik::link {

// Delimiters and escape.
constexpr uint8_t Frame_start = 0xAC;  // starts a body, discarding an unfinished one
constexpr uint8_t Frame_end = 0xAD;    // ends the body and hands it over
constexpr uint8_t Frame_escape = 0xAE; // the next byte is data

// Types of the messages to the interface, and their payloads.
constexpr uint8_t Type_connect = 0;     // none; the first command after each start
constexpr uint8_t Type_select_line = 1; // 1 byte: line number
constexpr uint8_t Type_transmit = 2;    // identifier, 4 bytes LSB first as the host gave it; 0-8 data bytes
constexpr uint8_t Type_keep_alive = 3;  // none; the worker's own after quiet seconds, never queued
constexpr uint8_t Type_line_status = 4; // 1 byte: line status
constexpr uint8_t Type_bit_timing = 6;  // 3 bytes: BRGCON1 BRGCON2 BRGCON3

// Types of the messages from the interface. Any other type only acknowledges.
constexpr uint8_t Type_version = 0;     // firmware version, 2 bytes LSB first: 05 01 is 0x0105
constexpr uint8_t Type_can_records = 5; // one or more CAN records, back to back

constexpr uint16_t Expected_firmware = 0x0105;

constexpr uint8_t Keep_alive_frame[] = {Frame_start, Type_keep_alive, Frame_end};

// Sizes.
constexpr size_t Max_body_size = 254;                    // type + 253 payload bytes, the queue's longest
constexpr size_t Max_frame_size = 2 * Max_body_size + 2; // every body byte escaped, plus the delimiters
constexpr size_t Receive_body_size = 256;                // body bytes kept; more are dropped

// CAN record in a type-5 body: the PIC18 ECAN receive buffer registers, a
// timestamp and the data.
//
//   offset 0  SIDH       standard identifier bits 10-3
//          1  SIDL       bits 7-5 standard identifier bits 2-0; bit 3 extended;
//                        bits 1-0 extended identifier bits 17-16
//          2  EIDH       extended identifier bits 15-8
//          3  EIDL       extended identifier bits 7-0
//          4  DLC        bit 6 remote; bits 3-0 data length
//          5  timestamp  4 bytes, LSB first
//          9  data       as many bytes as the data length when it is 1-8, else none
//
//   24 60 00 00 02 10 00 00 00 11 22   standard 0x123, data 11 22, timestamp 16
//   FF E8 AB CD 08 ...                 extended 0x1FFCABCD (host value 0x9FFCABCD)
//   24 60 00 00 40 07 00 00 00         remote 0x123, no data, next record 9 bytes on
constexpr int32_t Record_sidh = 0;
constexpr int32_t Record_sidl = 1;
constexpr int32_t Record_eidh = 2;
constexpr int32_t Record_eidl = 3;
constexpr int32_t Record_dlc = 4;
constexpr int32_t Record_timestamp = 5;
constexpr int32_t Record_header = 9; // the data start here

constexpr uint8_t Sidl_extended = 0x08; // extended (29-bit) frame
constexpr uint8_t Sidl_eid_high = 0x03; // extended identifier bits 17-16
constexpr uint8_t Dlc_remote = 0x40;    // remote frame
constexpr uint8_t Dlc_length = 0x0F;    // data length; only 1-8 carry data
constexpr int32_t Max_data_length = 8;

} // namespace ravik::link

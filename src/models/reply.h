// The wrappers replies come in: a code, a message and the data.
//
// The platform's job and storage services answer {"code": "OK" | other, "message", "data"};
// this service's own replies (and the platform's cluster list) carry a numeric code, 200 on
// success, with "msg". Each reply record is one of these wrappers around its data record,
// declared once here and named by an alias where it is used, so that decoding errors still
// name the record ("SubmitTaskResponse.data: ...").
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "models/record.h"

namespace orvalo {

// A record's name given as a template argument.
template <std::size_t N>
struct RecordName {
  char text[N]{};
  constexpr RecordName(const char (&name)[N]) { std::copy_n(name, N, text); }  // NOLINT
};

// {"code": "OK" on success, "message", "data"}.
template <class D, RecordName Name>
struct PlatformReply {
  std::string Code;
  std::string Message;
  D Data;

  static constexpr const char* kName = Name.text;
  static constexpr auto fields() {
    using C = PlatformReply;
    return std::make_tuple(Field(&C::Code, "Code", "code"),
                           Field(&C::Message, "Message", "message"),
                           Field(&C::Data, "Data", "data"));
  }
};

// {"code": 200 on success, "msg", "data"}.
template <class D, RecordName Name>
struct NumberedReply {
  int64_t Code = 0;
  std::string Msg;
  D Data;

  static constexpr const char* kName = Name.text;
  static constexpr auto fields() {
    using C = NumberedReply;
    return std::make_tuple(Field(&C::Code, "Code", "code"), Field(&C::Msg, "Msg", "msg"),
                           Field(&C::Data, "Data", "data"));
  }
};

}  // namespace orvalo

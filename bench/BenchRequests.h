// The requests the benchmarks send and the bytes the interface answers.
#pragma once

#include <string_view>

namespace bench {

// Takes the whole request path (framing, XML, dispatch, device, response, log)
// without an encoder exchange.
inline constexpr std::string_view kEraseRequest = "<Request type=\"EraseCard\"/>";

inline constexpr char kEraseResponseText[] =
    "<DoorResponse><RequestID></RequestID><ResultCode>200</ResultCode><ResultMessage>注销卡成功 </ResultMessage>"
    "<CardNo>0</CardNo></DoorResponse>";
// quarvel's answer to kEraseRequest with its NUL; the limit server sends the
// same bytes, so both move as much data.
inline constexpr std::string_view kEraseResponseFrame{kEraseResponseText, sizeof kEraseResponseText};

// A first card for room 00-01-01, for a stay in the future.
inline constexpr std::string_view kIssueRequest =
    "<Request type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f>Guest</f>"
    "<g>2030-12-15</g><h>14:00</h><i>2030-12-16</i><j>12:00</j><k>0</k></Request>";

// A duplicate of that card: with UseNativeDoorlockDb its check-in comes from the record store.
inline constexpr std::string_view kCopyRequest =
    "<Request type=\"IssueCard\"><a/><b>R1</b><c>00</c><d>01</d><e>01</e><f>Guest</f>"
    "<g>2030-12-15</g><h>14:00</h><i>2030-12-16</i><j>12:00</j><k>1</k></Request>";

}  // namespace bench

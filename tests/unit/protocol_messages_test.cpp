/*
 * Pins the JSON forms of the control protocol. It covers each payload record's exact encoding and
 * decoding back, the replacement of invalid UTF-8, and the decoder's type and number rules with
 * their exact error texts. It then checks the message envelope around a payload and CIDR
 * normalisation for HTTP policies. Records are written with EncodeJSON and read with DecodeJSON
 * into a default record. The envelope is built by NewMessage, written by EncodeMessage and read by
 * DecodeMessage, whose Data keeps the payload as raw JSON text for UnmarshalData to decode later.
 */
#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "base/time_format.hpp"
#include "protocol/messages.hpp"

namespace vantro::protocol {
namespace {

using namespace std::chrono;

// One record value, its exact wire text, and the way back.
struct RecordCase {
  std::string name;
  std::function<void()> check;
};

template <class T>
RecordCase Record(std::string name, T value, std::string want) {
  // The value and expected text are captured by copy so the closure can run after Record returns.
  // Decoding starts from a default T, so any field absent from want must hold its default in
  // value.
  return {name, [value, want] {
            EXPECT_EQ(EncodeJSON(value), want);
            T decoded;
            auto status = DecodeJSON(want, decoded);
            ASSERT_TRUE(status.has_value()) << status.error().message();
            EXPECT_TRUE(decoded == value) << "decoded differs from the encoded record";
          }};
}

TEST(MessagesTest, PayloadRecordsEncodeExactlyAndDecodeBack) {
  // Every policy field is set here, for reuse by the full tunnel-create case.
  HTTPPolicy policy{"app.internal", "ab12", {"10.0.0.0/8", "2001:db8::/32"}, 100, 60};
  // The empty cases show which keys each record always writes; other fields are dropped when
  // empty, zero or false. A policy that is present but empty still writes "http_policy":{}, and
  // DataForward bytes are padded standard Base64, with close omitted when false.
  const std::vector<RecordCase> cases = {
      Record("auth request, empty", AuthRequestData{}, R"({"client_id":"","version":""})"),
      Record(
          "auth request, full", AuthRequestData{"tok", "vantro-0f", "2.9.15", 2},
          R"({"session_token":"tok","client_id":"vantro-0f","version":"2.9.15","protocol_version":2})"),
      Record("auth response, empty", AuthResponseData{}, R"({"success":false})"),
      Record(
          "auth response, full", AuthResponseData{true, "hi", "s1", 7200, 5, true},
          R"({"success":true,"message":"hi","session_id":"s1","tunnel_duration_secs":7200,"max_tunnels":5,"vpn_access":true})"),
      Record("tunnel create, empty", TunnelCreateData{},
             R"({"local_addr":"","remote_addr":"","protocol":""})"),
      Record(
          "tunnel create, full",
          TunnelCreateData{"localhost:3000", "", "http", "web", "demo", "example.com", true,
                           policy},
          R"({"local_addr":"localhost:3000","remote_addr":"","protocol":"http","name":"web","subdomain":"demo","custom_domain":"example.com","vpn_only":true,"http_policy":{"host_rewrite":"app.internal","basic_auth_sha256":"ab12","allow_cidrs":["10.0.0.0/8","2001:db8::/32"],"rate_limit_count":100,"rate_limit_window_s":60}})"),
      Record("tunnel create, empty policy is still written",
             TunnelCreateData{"127.0.0.1:22", "", "tcp", "", "", "", false, HTTPPolicy{}},
             R"({"local_addr":"127.0.0.1:22","remote_addr":"","protocol":"tcp","http_policy":{}})"),
      Record("policy, int64 window",
             HTTPPolicy{"", "", {}, 0, std::numeric_limits<std::int64_t>::max()},
             R"({"rate_limit_window_s":9223372036854775807})"),
      Record("tunnel create response, empty", TunnelCreateResponseData{}, R"({"success":false})"),
      Record(
          "tunnel create response, full",
          TunnelCreateResponseData{
              true, "tun_1", "1.2.3.4:5", "demo.vantro.dev", "ex.com", true, {"w1", "w2"}, "ok"},
          R"({"success":true,"tunnel_id":"tun_1","remote_addr":"1.2.3.4:5","subdomain":"demo.vantro.dev","custom_domain":"ex.com","vpn_only":true,"warnings":["w1","w2"],"message":"ok"})"),
      Record("tunnel destroy, empty", TunnelDestroyData{}, R"({"tunnel_id":""})"),
      Record("tunnel destroy", TunnelDestroyData{"tun_1"}, R"({"tunnel_id":"tun_1"})"),
      Record("tunnel destroy response, empty", TunnelDestroyResponseData{}, R"({"success":false})"),
      Record("tunnel destroy response", TunnelDestroyResponseData{true, "gone"},
             R"({"success":true,"message":"gone"})"),
      Record("tunnel expired, empty", TunnelExpiredData{}, R"({"tunnel_id":"","message":""})"),
      Record("tunnel expired", TunnelExpiredData{"tun_1", "time is up"},
             R"({"tunnel_id":"tun_1","message":"time is up"})"),
      Record("connection event, empty", ConnectionEventData{},
             R"({"tunnel_id":"","connection_id":"","event":""})"),
      Record("connection event", ConnectionEventData{"t", "c", "connect"},
             R"({"tunnel_id":"t","connection_id":"c","event":"connect"})"),
      Record("data forward, empty", DataForwardData{},
             R"({"tunnel_id":"","connection_id":"","data":""})"),
      Record("data forward, padded base64", DataForwardData{"t", "c", {'h', 'i', 0xff, 0x00}, true},
             R"({"tunnel_id":"t","connection_id":"c","data":"aGn/AA==","close":true})"),
      Record("health check, ping false", HealthCheckData{}, R"({})"),
      Record("health check, ping", HealthCheckData{true}, R"({"ping":true})"),
      Record("error response, empty", ErrorResponseData{}, R"({"code":0,"message":""})"),
      Record("error response, full", ErrorResponseData{-429, "slow down", "retry later"},
             R"({"code":-429,"message":"slow down","details":"retry later"})"),
      // Written as is, without HTML escapes; control characters use JSON's escapes.
      Record("text escapes", ErrorResponseData{0, "<a href=\"x\">&amp;</a>\\ \n\t\x01 é ✓", ""},
             R"({"code":0,"message":"<a href=\"x\">&amp;</a>\\ \n\t\u0001 é ✓"})"),
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.check();
  }
}

// The invalid byte 0xff is replaced by U+FFFD (bytes EF BF BD) instead of failing the encode; the
// literal is split so 'b' is not read as another hex digit of the escape.
TEST(MessagesTest, InvalidUTF8IsReplacedNotFatal) {
  EXPECT_EQ(EncodeJSON(TunnelDestroyData{"a\xff"
                                         "b"}),
            "{\"tunnel_id\":\"a\xEF\xBF\xBD"
            "b\"}");
  // A truncated two-byte sequence in an envelope id is replaced the same way, after a round trip
  // through EncodeMessage and DecodeMessage.
  Message m{MessageType::TunnelDestroy, "id\xc3", {}, {}};
  auto decoded = DecodeMessage(EncodeMessage(m));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->ID, "id\xEF\xBF\xBD");
}

// The decoded record, shown as its encoding, or the error text.
template <class T>
std::string Decoded(std::string_view json) {
  // Starting from a default record, the re-encoded text shows only what the input set.
  T out;
  auto status = DecodeJSON(json, out);
  return status ? EncodeJSON(out) : "error: " + status.error().message();
}

struct DecodeCase {
  std::string input;
  std::function<std::string(std::string_view)> decode;
  std::string want;
};

TEST(MessagesTest, PayloadDecodingFollowsTheEdgeJSONRules) {
  // Function template instances serve as per-record decoders in the table's std::function column.
  const auto response = Decoded<TunnelCreateResponseData>;
  const auto auth = Decoded<AuthResponseData>;
  const auto create = Decoded<TunnelCreateData>;
  const auto forward = Decoded<DataForwardData>;
  // A top-level null or any null field reads as the zero value, and a null array element as "".
  // Type mismatches name the JSON kind, the field and the target type; for a field inside the
  // nested policy the outer record's name is used, as in TunnelCreateData.rate_limit_count.
  const std::vector<DecodeCase> cases = {
      // A failure without reason reads as an empty message.
      {R"({"success":false})", response, R"({"success":false})"},
      {R"({})", response, R"({"success":false})"},
      {R"(null)", response, R"({"success":false})"},
      {R"({"tunnel_id":"t","extra":{"deep":[1,{"x":null}]},"success":true})", response,
       R"({"success":true,"tunnel_id":"t"})"},
      {R"({"success":null,"tunnel_id":null,"warnings":null,"message":null})", response,
       R"({"success":false})"},
      {R"({"warnings":["a",null,"b"]})", response, R"({"success":false,"warnings":["a","","b"]})"},
      {R"({"success":"true"})", response,
       "error: json: cannot unmarshal string into Go struct field "
       "TunnelCreateResponseData.success of type bool"},
      {R"({"tunnel_id":7})", response,
       "error: json: cannot unmarshal number into Go struct field "
       "TunnelCreateResponseData.tunnel_id of type string"},
      {R"({"warnings":"w"})", response,
       "error: json: cannot unmarshal string into Go struct field "
       "TunnelCreateResponseData.warnings of type []string"},
      {R"({"warnings":[1]})", response,
       "error: json: cannot unmarshal number into Go struct field "
       "TunnelCreateResponseData.warnings of type string"},
      {R"([])", response,
       "error: json: cannot unmarshal array into Go value of type "
       "protocol.TunnelCreateResponseData"},
      {R"("x")", response,
       "error: json: cannot unmarshal string into Go value of type "
       "protocol.TunnelCreateResponseData"},
      // Integers: int64 literals only.
      {R"({"max_tunnels":-9223372036854775808,"tunnel_duration_secs":9223372036854775807})", auth,
       R"({"success":false,"tunnel_duration_secs":9223372036854775807,"max_tunnels":-9223372036854775808})"},
      {R"({"max_tunnels":9223372036854775808})", auth,
       "error: json: cannot unmarshal number into Go struct field AuthResponseData.max_tunnels "
       "of type int64"},
      {R"({"max_tunnels":1.5})", auth,
       "error: json: cannot unmarshal number into Go struct field AuthResponseData.max_tunnels "
       "of type int64"},
      {R"({"max_tunnels":1e3})", auth,
       "error: json: cannot unmarshal number into Go struct field AuthResponseData.max_tunnels "
       "of type int64"},
      {R"({"max_tunnels":"5"})", auth,
       "error: json: cannot unmarshal string into Go struct field AuthResponseData.max_tunnels "
       "of type int64"},
      // The nested policy: null is absent, {} is present and empty.
      {R"({"protocol":"http","http_policy":null})", create,
       R"({"local_addr":"","remote_addr":"","protocol":"http"})"},
      {R"({"http_policy":{}})", create,
       R"({"local_addr":"","remote_addr":"","protocol":"","http_policy":{}})"},
      {R"({"http_policy":{"allow_cidrs":["10.0.0.0/8"],"unknown":1}})", create,
       R"({"local_addr":"","remote_addr":"","protocol":"","http_policy":{"allow_cidrs":["10.0.0.0/8"]}})"},
      {R"({"http_policy":{"rate_limit_count":true}})", create,
       "error: json: cannot unmarshal bool into Go struct field "
       "TunnelCreateData.rate_limit_count of type int64"},
      {R"({"http_policy":[]})", create,
       "error: json: cannot unmarshal array into Go struct field TunnelCreateData.http_policy of "
       "type object"},
      // Bytes travel as padded standard Base64; line breaks inside are skipped.
      {R"({"data":"aGk=\r\n"})", forward, R"({"tunnel_id":"","connection_id":"","data":"aGk="})"},
      {R"({"data":null})", forward, R"({"tunnel_id":"","connection_id":"","data":""})"},
      {R"({"data":"aGk"})", forward, "error: illegal base64 data at input byte 0"},
      {R"({"data":[104,105]})", forward,
       "error: json: cannot unmarshal array into Go struct field DataForwardData.data of type "
       "[]uint8"},
      // Not JSON at all.
      {R"({"success":true)", response, "error: <starts with parse error>"},
      {"", response, "error: <starts with parse error>"},
      {R"({"success":true} x)", response, "error: <starts with parse error>"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    std::string got = c.decode(c.input);
    // Parse error texts come from the JSON parser, so those cases check only the prefix.
    if (c.want == "error: <starts with parse error>") {
      EXPECT_TRUE(got.starts_with("error: parse error")) << got;
    } else {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(MessagesTest, TypeNames) {
  // Values 0 through 11 have names; anything else, including negatives and the int64 extremes,
  // reads as Unknown.
  const std::vector<std::pair<std::int64_t, std::string_view>> cases = {
      {0, "AuthRequest"},
      {1, "AuthResponse"},
      {2, "TunnelCreate"},
      {3, "TunnelCreateResponse"},
      {4, "TunnelDestroy"},
      {5, "TunnelDestroyResponse"},
      {6, "DataForward"},
      {7, "ConnectionEvent"},
      {8, "HealthCheck"},
      {9, "HealthCheckResponse"},
      {10, "ErrorResponse"},
      {11, "TunnelExpired"},
      {12, "Unknown"},
      {-1, "Unknown"},
      {std::numeric_limits<std::int64_t>::min(), "Unknown"},
      {std::numeric_limits<std::int64_t>::max(), "Unknown"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& [value, name] : cases) {
    EXPECT_EQ(String(static_cast<MessageType>(value)), name) << value;
  }
}

TEST(MessagesTest, EnvelopeWithoutPayloadHasNoDataAndKeepsEmptyID) {
  // The timestamp is taken inside NewMessage, so it must fall between the two clock reads.
  const auto before = system_clock::now();
  Message m = NewMessage(MessageType::TunnelDestroy, "");
  EXPECT_GE(m.Timestamp, before);
  EXPECT_LE(m.Timestamp, system_clock::now());
  EXPECT_TRUE(m.Data.empty());
  // With no payload the data key is left out while an empty id is still written; the timestamp is
  // RFC 3339 with nanoseconds, made by the same formatter the expectation calls.
  EXPECT_EQ(EncodeMessage(m),
            R"({"type":4,"id":"","timestamp":")" + base::FormatRFC3339Nano(m.Timestamp) + R"("})");
}

TEST(MessagesTest, EnvelopeWithPayloadEmbedsItAsJSON) {
  // The payload is encoded once into Data and embedded unquoted as a JSON value.
  auto m = NewMessage(MessageType::HealthCheck, "req_1_0123456789ab", HealthCheckData{true});
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->Data, R"({"ping":true})");
  EXPECT_EQ(EncodeMessage(*m), R"({"type":8,"id":"req_1_0123456789ab","timestamp":")" +
                                   base::FormatRFC3339Nano(m->Timestamp) +
                                   R"(","data":{"ping":true}})");

  auto decoded = DecodeMessage(EncodeMessage(*m));
  ASSERT_TRUE(decoded.has_value()) << decoded.error().message();
  EXPECT_EQ(decoded->Type, MessageType::HealthCheck);
  EXPECT_EQ(decoded->ID, "req_1_0123456789ab");
  // The timestamp survives the text round trip at full precision.
  EXPECT_EQ(decoded->Timestamp, m->Timestamp);
  HealthCheckData ping;
  ASSERT_TRUE(UnmarshalData(*decoded, ping).has_value());
  EXPECT_TRUE(ping.Ping);
}

// Any record with an EncodeJSON overload can ride in a message, and a failing encoder's error
// comes back unchanged.
struct Refused {};
Result<std::string> EncodeJSON(const Refused&) {
  return Fail("json: unsupported value");
}

TEST(MessagesTest, NewMessageReturnsThePayloadEncodingError) {
  auto m = NewMessage(MessageType::AuthRequest, "r", Refused{});
  ASSERT_FALSE(m.has_value());
  EXPECT_EQ(m.error().message(), "json: unsupported value");
}

struct EnvelopeCase {
  std::string input;
  std::string want;  // "type id data" or "error"
};

TEST(MessagesTest, DecodeEnvelope) {
  // The +05:00 offset is converted to UTC: 14:05:09.52+05:00 is 09:05:09.52 UTC, which the final
  // check expects.
  const std::string ts = R"("timestamp":"2025-03-01T14:05:09.52+05:00")";
  // want joins type, id and raw data with single spaces, so a missing id shows as two spaces. Data
  // keeps the received text and key order, and a null data stays as the text null. A null or
  // missing type, id or timestamp reads as zero. type must be an int64 integer, id a string,
  // timestamp an RFC 3339 string with a T separator, and the top level an object.
  const std::vector<EnvelopeCase> cases = {
      {R"({"type":3,"id":"r1",)" + ts + R"(,"data":{"success":true}})", R"(3 r1 {"success":true})"},
      {R"({"type":12,"id":"x",)" + ts + "}", "12 x "},
      {R"({"type":-3,"id":"x",)" + ts + "}", "-3 x "},
      {R"({"data":{"z":1,"a":[true,null]},"type":1,"extra":"ignored"})",
       R"(1  {"z":1,"a":[true,null]})"},
      {R"({"type":1,"data":null})", "1  null"},
      {R"({"type":null,"id":null,"timestamp":null})", "0  "},
      {R"({})", "0  "},
      {R"({"type":"1"})", "error"},
      {R"({"type":1.0})", "error"},
      {R"({"type":9223372036854775808})", "error"},
      {R"({"id":5})", "error"},
      {R"({"timestamp":"yesterday"})", "error"},
      {R"({"timestamp":"2025-03-01 14:05:09Z"})", "error"},
      {R"({"timestamp":1740837909})", "error"},
      {"[1,2]", "error"},
      {"null", "error"},
      {"\"text\"", "error"},
      {"not json", "error"},
      {"", "error"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto m = DecodeMessage(c.input);
    std::string got =
        m ? fmt::format("{} {} {}", static_cast<std::int64_t>(m->Type), m->ID, m->Data) : "error";
    EXPECT_EQ(got, c.want);
  }

  auto m = DecodeMessage(R"({"type":12,"id":"x",)" + ts + "}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(String(m->Type), "Unknown");
  EXPECT_EQ(m->Timestamp, sys_days{2025y / 3 / 1} + 9h + 5min + 9s + 520ms);
}

// Deep nesting is refused up front instead of overflowing the stack when "data" is kept.
TEST(MessagesTest, DecodeEnvelopeRefusesDeepNesting) {
  // nested(d) puts d nested arrays in data; 999 pass with Data holding 1998 bracket characters,
  // while 1000 and a million are refused.
  auto nested = [](std::size_t depth) {
    return R"({"type":6,"data":)" + std::string(depth, '[') + std::string(depth, ']') + "}";
  };
  auto ok = DecodeMessage(nested(999));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->Data.size(), 2 * 999u);
  // Brackets inside strings, escaped quotes included, do not count.
  auto in_text = DecodeMessage(R"({"id":"\")" + std::string(5000, '[') + R"(","data":[[1]]})");
  ASSERT_TRUE(in_text.has_value()) << in_text.error().message();
  EXPECT_EQ(in_text->Data, "[[1]]");
  for (std::size_t depth : {1000u, 1000000u}) {
    auto deep = DecodeMessage(nested(depth));
    ASSERT_FALSE(deep.has_value()) << depth;
    EXPECT_EQ(deep.error().message(), "exceeded max depth");
  }
}

TEST(MessagesTest, UnmarshalDataWithoutDataLeavesZeroRecord) {
  // Absent data and null data both mean no payload: UnmarshalData succeeds and leaves the record
  // at its defaults.
  const std::vector<std::string> inputs = {
      R"({"type":3,"id":"r"})",
      R"({"type":3,"id":"r","data":null})",
  };
  ASSERT_FALSE(inputs.empty());
  for (const auto& input : inputs) {
    SCOPED_TRACE(input);
    auto m = DecodeMessage(input);
    ASSERT_TRUE(m.has_value());
    TunnelCreateResponseData resp;
    ASSERT_TRUE(UnmarshalData(*m, resp).has_value());
    EXPECT_EQ(resp, TunnelCreateResponseData{});
  }

  // The envelope decodes despite a wrongly typed field inside data, because data is kept as text;
  // the error appears only at UnmarshalData.
  auto bad = DecodeMessage(R"({"type":3,"data":{"success":1}})");
  ASSERT_TRUE(bad.has_value());
  TunnelCreateResponseData resp;
  EXPECT_FALSE(UnmarshalData(*bad, resp).has_value());
}

struct CIDRCase {
  std::string input;
  std::string want;  // normalised text, or "error: <message>"
};

TEST(MessagesTest, NormalizeHTTPPolicyCIDR) {
  const std::string invalid = "error: invalid CIDR";
  // IPv4-mapped prefixes become IPv4 with 96 taken off: /120 gives /24, /96 gives /0, /128 gives
  // /32, and /127 gives /31 after the low bit is masked; below /96 they fail with this text.
  const std::string mapped = "error: IPv4-mapped CIDR prefix must be between /96 and /128";
  // Prefix lengths must be plain decimal without sign or leading zero, and octets must have no
  // leading zeros. Zones, host names, a missing prefix and trailing text are all invalid.
  const std::vector<CIDRCase> cases = {
      {"10.1.2.3/8", "10.0.0.0/8"},
      {"  192.168.1.7/32\t\n", "192.168.1.7/32"},
      {"2001:DB8::1/32", "2001:db8::/32"},
      {"::ffff:192.168.1.0/120", "192.168.1.0/24"},
      {"::ffff:10.0.0.0/96", "0.0.0.0/0"},
      {"::FFFF:10.1.2.3/128", "10.1.2.3/32"},
      {"::ffff:a01:203/127", "10.1.2.2/31"},
      {"::ffff:10.0.0.0/95", mapped},
      {"::ffff:10.0.0.0/0", mapped},
      {"10.0.0.0", invalid},
      {"10.0.0.0/33", invalid},
      {"0.0.0.0/0", "0.0.0.0/0"},
      {"255.255.255.255/31", "255.255.255.254/31"},
      {"172.16.200.1/12", "172.16.0.0/12"},
      {"10.0.0.1/08", invalid},
      {"10.0.0.1/+8", invalid},
      {"10.0.0.1/-1", invalid},
      {"10.0.0.1/", invalid},
      {"/8", invalid},
      {"010.0.0.1/8", invalid},
      {"10.0.0/8", invalid},
      {"10.0.0.0/8/8", invalid},
      {"example.com/8", invalid},
      {"", invalid},
      {"   ", invalid},
      {"fe80::1%eth0/64", invalid},
      {"2001:db8::/129", invalid},
      {"1.2.3.4/32 junk", invalid},
      // RFC 5952: lowercase, no leading zeros, longest zero run compressed (first on a tie),
      // a lone zero group written out, no dotted form outside ::ffff:0:0/96.
      {"2001:0DB8:0000:0000:0001:0000:0000:0001/128", "2001:db8::1:0:0:1/128"},
      {"2001:db8:0:0:1:0:0:0/128", "2001:db8:0:0:1::/128"},
      {"2001:db8:0:1:1:1:1:1/128", "2001:db8:0:1:1:1:1:1/128"},
      {"::/0", "::/0"},
      {"::1/128", "::1/128"},
      {"1::/16", "1::/16"},
      {"::1:0/112", "::1:0/112"},
      {"::1.2.3.4/128", "::102:304/128"},
      {"64:ff9b::192.0.2.33/128", "64:ff9b::c000:221/128"},
      {"fe80::abcd:1234/10", "fe80::/10"},
      {"2001:db8:ffff:ffff:ffff:ffff:ffff:ffff/61", "2001:db8:ffff:fff8::/61"},
  };
  ASSERT_FALSE(cases.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.input);
    auto got = NormalizeHTTPPolicyCIDR(c.input);
    // Flattens value or error into one string so a single column holds both outcomes.
    EXPECT_EQ(got ? *got : "error: " + got.error().message(), c.want);
  }
}

}  // namespace
}  // namespace vantro::protocol

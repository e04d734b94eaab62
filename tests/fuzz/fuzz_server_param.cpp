// The appid search of the error responder: the raw query, then a GET body
// read as JSON, XML or form data.
// Input: method, NUL, raw query, NUL, body, NUL, parameter name.

#include <stdexcept>
#include <string>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>

#include "core/proxy/middleware/params.h"
#include "fuzz_input.h"
#include "platform/http/request.h"

namespace {

// Whether every non-empty "&"-separated pair of `query` percent-decodes.
bool decodable(std::string_view query) {
  while (!query.empty()) {
    std::size_t amp = query.find('&');
    std::string_view pair = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    std::size_t eq = pair.find('=');
    if (!platform::http::PercentDecode(pair.substr(0, eq), true)) return false;
    if (eq != std::string_view::npos && !platform::http::PercentDecode(pair.substr(eq + 1), true)) return false;
  }
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto [method, query, body, nameText] = fuzz::Split<4>(data, size);
  const std::string_view name = nameText.empty() ? std::string_view("appid") : nameText;

  // The query is refused exactly when the request reader would refuse to decode it.
  bool threw = false;
  try {
    (void)middleware::ServerParam(method, query, body, name);
  } catch (const std::runtime_error&) {
    threw = true;
  }
  fuzz::Check(threw != decodable(query), "an undecodable query, and only that, is refused");
  if (threw) return 0;

  // The last pair of the query wins, whatever came before it.
  const std::string value(body);
  const std::string withPair =
      std::string(query) + "&" + fuzz::Escape(name, true) + "=" + fuzz::Escape(value, true);
  fuzz::Check(middleware::ServerParam(method, withPair, "", name) == value, "the query's last pair wins");

  // A GET body that is a JSON object naming the parameter gives its text.
  boost::json::object object;
  object[name] = value;
  const std::string json = boost::json::serialize(object);
  boost::system::error_code ec;
  (void)boost::json::parse(json, ec);
  if (!ec) {
    fuzz::Check(middleware::ServerParam("GET", "", json, name) == value, "a JSON body's text member is found");
  }
  return 0;
}

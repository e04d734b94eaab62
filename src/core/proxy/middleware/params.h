#pragma once
// The server's way of reading a request parameter, which the error responder
// uses for `appid`. It differs from the request record's query value: the raw
// query is split at "&", names and values are percent-decoded ("+" is a
// blank) and of a repeated name the last value counts. When the query does
// not carry the name and the request is a GET with a body, the body's
// parameters are searched: a JSON object, else an XML document (the name and
// text of the root element's direct children), else form data.
//
//   middleware::ServerParam("GET", "a=1&appid=x+y&appid=z", "", "appid");  // "z"
//   middleware::ServerParam("GET", "", R"({"appid":"q"})", "appid");       // "q"
//   middleware::ServerParam("POST", "appid=%zz", "", "appid");              // throws
//
// A raw query that cannot be decoded throws std::runtime_error; a body that
// cannot be decoded simply yields no parameters (bad pairs of a form body are
// skipped).

#include <string>
#include <string_view>

namespace middleware {

// The value of parameter `name`, or "" when absent. Throws on an undecodable raw query.
[[nodiscard]] std::string ServerParam(std::string_view method, std::string_view rawQuery,
                                      std::string_view body, std::string_view name);

}  // namespace middleware

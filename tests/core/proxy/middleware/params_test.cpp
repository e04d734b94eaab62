/*
 * Checks how ServerParam finds one named parameter in a request's query text and, for a GET, in
 * its body as well. One table covers the order of lookup and the body forms JSON, XML and form
 * data; two further tests cover a query that cannot be decoded and deeply nested XML entities.
 * ServerParam is called directly on strings, so no server or connection takes part.
 */
#include "core/proxy/middleware/params.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace middleware {
namespace {

struct Case {
  const char* name;
  std::string method;
  std::string query;
  std::string body;
  // Empty both for an absent parameter and for one present without a value, so the rows do not
  // tell these apart.
  std::string want;
};

TEST(ServerParamTest, ReadsAppid) {
  const Case cases[] = {
      {"plain", "POST", "appid=abc", "", "abc"},
      {"last value wins", "POST", "appid=first&b=2&appid=last", "", "last"},
      {"plus is a blank, escapes decoded", "GET", "appid=a+b%2Bc%E4%B8%AD", "", "a b+c中"},
      {"encoded name", "GET", "app%69d=x", "", "x"},
      {"no value", "GET", "appid&b=1", "", ""},
      {"absent", "POST", "b=1", "", ""},
      {"empty pairs skipped", "POST", "&&appid=x&", "", "x"},
      {"semicolon is part of the value", "POST", "appid=a;b=c", "", "a;b=c"},
      {"POST body is not searched", "POST", "", "appid=x", ""},
      {"query wins over GET body", "GET", "appid=q", "appid=b", "q"},
      {"GET form body", "GET", "", "x=1&appid=f+1&appid=f2", "f2"},
      {"GET form body, bad pair skipped", "GET", "", "appid=%zz&appid=ok", "ok"},
      {"GET json body", "GET", "", R"({"appid":"j","x":1})", "j"},
      {"GET json number", "GET", "", R"({"appid":42})", "42"},
      {"GET json null", "GET", "", R"({"appid":null})", ""},
      {"GET json object without appid", "GET", "", R"({"x":"appid=no"})", ""},
      {"GET json array is form data", "GET", "", R"(["appid=1"])", ""},
      {"GET xml body", "GET", "", "<req><x>1</x><appid>x&amp;y</appid></req>", "x&y"},
      {"GET xml nested element is not a direct child", "GET", "",
       "<req><w><appid>deep</appid></w></req>", ""},
      {"GET xml root itself is not a parameter", "GET", "", "<appid>root</appid>", ""},
      {"GET xml with DTD is refused, read as form", "GET", "",
       "<!DOCTYPE r [<!ENTITY e \"boom\">]><r><appid>&e;</appid></r>", ""},
      {"GET xml with external entity is refused", "GET", "",
       "<!DOCTYPE r SYSTEM \"file:///etc/passwd\"><r><appid>x</appid></r>", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ServerParam(c.method, c.query, c.body, "appid"), c.want) << c.name;
  }
}

TEST(ServerParamTest, UndecodableQueryFails) {
  // A query is held to more than a GET form body, where a bad pair is skipped: one bad escape
  // throws, even if it belongs to another name or follows a good appid.
  for (const char* query : {"appid=%zz", "a=%&appid=x", "appid=x&b=%4"}) {
    EXPECT_THROW((void)ServerParam("POST", query, "", "appid"), std::runtime_error) << query;
  }
}

TEST(ServerParamTest, EntityExpansionBombIsNotExpanded) {
  std::string bomb = "<!DOCTYPE r [<!ENTITY a \"aaaaaaaaaa\">";
  // Entities b to j each refer ten times to the one before: a is 10 bytes, b would be 100, and j
  // 10^10.
  for (int i = 1; i < 10; ++i) {
    bomb += "<!ENTITY " + std::string(1, static_cast<char>('a' + i)) + " \"";
    for (int j = 0; j < 10; ++j) bomb += "&" + std::string(1, static_cast<char>('a' + i - 1)) + ";";
    bomb += "\">";
  }
  bomb += "]><r><appid>&j;</appid></r>";
  EXPECT_EQ(ServerParam("GET", "", bomb, "appid"), "");
}

}  // namespace
}  // namespace middleware

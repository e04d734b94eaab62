/*
 * Looks a parameter up in the raw query and, for a GET with a body, in the body. Each body reader
 * returns nullopt for "not my format", which lets bodyValue try the next one, and a string,
 * possibly empty, to end the search. The order is JSON, XML, then form data, the last being the
 * form scanner that also reads the query, there in its strict mode.
 */
#include "core/proxy/middleware/params.h"

#include <expat.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <boost/json/value.hpp>
#include <boost/url/encoding_opts.hpp>
#include <boost/url/pct_string_view.hpp>

#include <limits>
#include <optional>
#include <stdexcept>

namespace middleware {
namespace {

std::optional<std::string> decodeComponent(std::string_view s) {
  // Checks the escapes before decoding; a "%" without two hex digits, as in "%zz", gives nullopt.
  auto pct = boost::urls::make_pct_string_view(s);
  if (!pct) return std::nullopt;
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return pct->decode(opts);
}

// Searches form data for `name`; the last value counts. With `strict` an
// undecodable pair throws, otherwise it is skipped.
std::optional<std::string> formValue(std::string_view form, std::string_view name, bool strict) {
  std::optional<std::string> found;
  while (!form.empty()) {
    auto amp = form.find('&');
    std::string_view pair = form.substr(0, amp);
    // Without a further "&" the rest becomes empty, which ends the loop after this pair.
    form = amp == std::string_view::npos ? std::string_view{} : form.substr(amp + 1);
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    auto key = decodeComponent(pair.substr(0, eq));
    // Only the first "=" splits, so "a=b=c" has the value "b=c"; a pair without "=" is a name with
    // an empty value.
    auto value = decodeComponent(eq == std::string_view::npos ? std::string_view{}
                                                              : pair.substr(eq + 1));
    if (!key || !value) {
      // The whole text is scanned, so in strict mode a bad pair throws even when it belongs to
      // another name or follows a match.
      if (strict) throw std::runtime_error("invalid URL escape in query \"" + std::string(pair) + "\"");
      continue;
    }
    if (*key == name) found = std::move(*value);
  }
  return found;
}

std::optional<std::string> jsonValue(std::string_view body, std::string_view name) {
  boost::system::error_code ec;
  boost::json::value doc = boost::json::parse(body, ec);
  if (ec || !doc.is_object()) return std::nullopt;
  const auto* member = doc.as_object().if_contains(name);
  // An object without the name yields "", not nullopt, so the body is not tried as XML or form
  // data.
  if (member == nullptr) return std::string();
  if (member->is_string()) return std::string(member->as_string());
  if (member->is_null()) return std::string();
  // Other types come back as their JSON text, for example 12 as "12" and true as "true".
  return boost::json::serialize(*member);
}

// Collects the text of the root element's direct child named `name`. A
// document type declaration stops the parser, so no DTD is read and no
// entity other than the five predefined ones can be expanded.
class XmlChildReader {
 public:
  // Keeps only a view of `name`, which must outlive the reader. Use one reader per document, as
  // Read does not reset the depth or the found value.
  explicit XmlChildReader(std::string_view name) : name_(name) {}

  std::optional<std::string> Read(std::string_view body) {
    XML_Parser parser = XML_ParserCreate(nullptr);
    if (parser == nullptr) return std::nullopt;
    XML_SetUserData(parser, this);
    XML_SetElementHandler(parser, &XmlChildReader::onStart, &XmlChildReader::onEnd);
    XML_SetCharacterDataHandler(parser, &XmlChildReader::onText);
    XML_SetStartDoctypeDeclHandler(parser, &XmlChildReader::onDoctype);
    // Set before parsing starts, because onDoctype stops the parser through this field.
    parser_ = parser;
    // The length is an int, so bodyValue checks the size first. XML_TRUE marks the input as
    // complete, which makes a truncated document an error.
    bool ok = XML_Parse(parser, body.data(), static_cast<int>(body.size()), XML_TRUE) ==
              XML_STATUS_OK;
    XML_ParserFree(parser);
    if (!ok) return std::nullopt;
    return found_.value_or(std::string());
  }

 private:
  static void onStart(void* self, const XML_Char* element, const XML_Char**) {
    auto* r = static_cast<XmlChildReader*>(self);
    ++r->depth_;
    // The root has depth 1 and its direct children depth 2: in <x><appid>7</appid></x> the 7 is
    // collected, but an appid nested one level deeper is passed over.
    if (r->depth_ == 2) {
      r->inTarget_ = element == r->name_;
      if (r->inTarget_) r->text_.clear();
    }
  }
  static void onEnd(void* self, const XML_Char*) {
    auto* r = static_cast<XmlChildReader*>(self);
    if (r->depth_ == 2 && r->inTarget_) {
      // Overwrites an earlier match, so the last child of that name counts, as with repeated form
      // names.
      r->found_ = r->text_;
      r->inTarget_ = false;
    }
    // Lowered only after the test, so an end tag sees the same depth as its start tag.
    --r->depth_;
  }
  static void onText(void* self, const XML_Char* s, int len) {
    auto* r = static_cast<XmlChildReader*>(self);
    // Expat may deliver one text in several pieces, hence the append. Text of nested elements is
    // left out: <a>1<b>2</b>3</a> gives "13".
    if (r->depth_ == 2 && r->inTarget_) r->text_.append(s, static_cast<std::size_t>(len));
  }
  static void onDoctype(void* self, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    // XML_FALSE makes the stop final: XML_Parse reports an error, Read returns nullopt and the
    // body is tried as form data.
    XML_StopParser(static_cast<XmlChildReader*>(self)->parser_, XML_FALSE);
  }

  std::string_view name_;
  XML_Parser parser_ = nullptr;
  int depth_ = 0;
  bool inTarget_ = false;
  std::string text_;
  std::optional<std::string> found_;
};

std::optional<std::string> bodyValue(std::string_view body, std::string_view name) {
  if (auto v = jsonValue(body, name)) return v;
  if (body.size() <= static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    if (auto v = XmlChildReader(name).Read(body)) return v;
  }
  return formValue(body, name, false);
}

}  // namespace

std::string ServerParam(std::string_view method, std::string_view rawQuery,
                        std::string_view body, std::string_view name) {
  // A name present with an empty value, as in "appid=", also counts as found and keeps the body
  // from being searched.
  if (auto v = formValue(rawQuery, name, true)) return std::move(*v);
  if (method == "GET" && !body.empty()) {
    if (auto v = bodyValue(body, name)) return std::move(*v);
  }
  return std::string();
}

}  // namespace middleware

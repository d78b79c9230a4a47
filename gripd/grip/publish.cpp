/*
 * Turns the JSON body of a publication into a list of items, each with a channel and a stream
 * format, a response format or both. parsePublish() walks the array and parseItem() reads one
 * element, finding its formats through formatsOf() and handing them to parseStream() and
 * parseResponse(). Errors travel back up the same path, and the callers put the place of the fault
 * in front of the message. It is all or nothing: one bad item refuses the whole body. Field names,
 * values and reasons are checked here for control bytes and size before they are stored.
 */
#include "gripd/grip/publish.hpp"

#include <boost/json.hpp>

#include <algorithm>

#include "gripd/grip/codec.hpp"
#include "platform/core/quote.hpp"
#include "platform/core/text.hpp"

namespace gripd {

namespace json = boost::json;

namespace {

using platform::Error;

// A member that must be a string when present; absent gives "".
Error optionalString(const json::object& object, std::string_view key, std::string& out) {
  // When the member is absent `out` is left untouched, so it keeps what the caller put there.
  auto* value = object.if_contains(key);
  if (!value) return {};
  if (!value->is_string()) return Error("\"" + std::string(key) + "\" must be a string");
  out = std::string(value->get_string());
  return {};
}

// "content" or "content-bin" (base64), "body" or "body-bin": one of the pair
// at most.
Error textOrBinary(const json::object& object, std::string_view key, std::string& out, bool& present) {
  std::string binKey = std::string(key) + "-bin";
  auto* text = object.if_contains(key);
  auto* bin = object.if_contains(binKey);
  // Set before any check and true even for an empty string, which lets parseStream() tell
  // "content": "" from no content at all.
  present = text || bin;
  if (text && bin) return Error("\"" + std::string(key) + "\" and \"" + binKey + "\" are both given");
  if (text) return optionalString(object, key, out);
  if (!bin) return {};
  if (!bin->is_string()) return Error("\"" + binKey + "\" must be a base64 string");
  auto [decoded, err] = decodeBase64(bin->get_string());
  if (err) return err.wrap("\"" + binKey + "\": ");
  out = std::move(decoded);
  return {};
}

[[nodiscard]] std::pair<StreamFormat, Error> parseStream(const json::value& value) {
  StreamFormat format;
  if (!value.is_object()) return {format, Error("\"http-stream\" must be an object")};
  const auto& object = value.get_object();
  bool hasContent = false;
  // Content is parsed before the action is looked at, so bad base64 is an error even beside a
  // close.
  if (auto err = textOrBinary(object, "content", format.content, hasContent))
    return {format, err.wrap("\"http-stream\": ")};
  auto* action = object.if_contains("action");
  if (action) {
    if (!action->is_string() || action->get_string() != "close")
      return {format, Error("\"http-stream\": \"action\" must be \"close\"")};
    // Publishers commonly send an empty content beside the close; anything
    // in it would be lost, so that is refused.
    if (!format.content.empty()) {
      // textOrBinary() has already refused both members together, so whichever is found here is
      // the one that was given.
      std::string key = object.contains("content-bin") ? "content-bin" : "content";
      return {format, Error("\"http-stream\": \"action\" is \"close\" but \"" + key + "\" is not empty")};
    }
    format.content.clear();
    format.close = true;
    return {format, {}};
  }
  // An explicitly empty content is accepted; only its absence is an error.
  if (!hasContent) return {format, Error("\"http-stream\" needs \"content\", \"content-bin\" or \"action\"")};
  return {format, {}};
}

// What may stand in a field value or a reason phrase: no control bytes but
// the tab, so that nothing published can end the line early and pose as a
// field or a response of its own.
bool isFieldText(std::string_view text) {
  // Where char is signed, bytes from 0x80 up are negative; the test for c >= 0 keeps them from
  // counting as control bytes, so UTF-8 text passes. CR and LF fall below 0x20 and are refused,
  // and DEL (0x7f) needs its own test.
  return std::none_of(text.begin(), text.end(), [](char c) { return (c >= 0 && c < 0x20 && c != '\t') || c == 0x7f; });
}

// The limit of a field that the intermediary's own client takes: what is
// published goes out to callers whose clients may be the same.
Error checkFieldSize(std::string_view what, std::size_t size) {
  // A size equal to the limit still passes.
  if (size <= platform::kFieldSizeLimit) return {};
  return Error(std::string(what) + " is " + std::to_string(size) + " bytes, longer than the limit of " +
               std::to_string(platform::kFieldSizeLimit));
}

Error parseHeaders(const json::value& value, platform::HeaderSet& out) {
  if (!value.is_object()) return Error("\"headers\" must be an object");
  for (const auto& [name, field] : value.get_object()) {
    if (name.empty()) return Error("\"headers\" holds an empty field name");
    // The name is checked before the later messages embed it as it stands; one that fails is put
    // through quote() instead.
    if (!platform::isToken(name)) return Error("\"headers\": " + platform::quote(name) + " is not a valid field name");
    if (auto err = checkFieldSize("a field name", name.size())) return err.wrap("\"headers\": ");
    if (!field.is_string()) return Error("\"headers\": the value of \"" + std::string(name) + "\" must be a string");
    if (!isFieldText(field.get_string()))
      return Error("\"headers\": the value of \"" + std::string(name) + "\" holds a control character");
    if (auto err = checkFieldSize("the value of \"" + std::string(name) + "\"", field.get_string().size()))
      return err.wrap("\"headers\": ");
    out.addUnsorted(name, field.get_string());
  }
  // Fields are appended unsorted and put in order once, which is cheaper than keeping order at
  // each insertion. This must follow the last addUnsorted(); an early return skips it, but then
  // parseItem() discards the set with the error.
  out.sortAdded();
  return {};
}

[[nodiscard]] std::pair<ResponseFormat, Error> parseResponse(const json::value& value) {
  ResponseFormat format;
  if (!value.is_object()) return {format, Error("\"http-response\" must be an object")};
  const auto& object = value.get_object();
  // Without "code" the format keeps its default. The number must be written as an integer: 200
  // passes, while 200.0 is parsed as a double and refused, as is the string "200".
  if (auto* code = object.if_contains("code")) {
    // An interim (1xx) response is no answer: the caller would wait on for
    // one, or take what follows a switch of protocols as one.
    if (!code->is_int64() || code->get_int64() < 200 || code->get_int64() > 599)
      return {format, Error("\"http-response\": \"code\" must be an integer from 200 to 599")};
    // The range check above makes this narrowing lossless.
    format.code = static_cast<int>(code->get_int64());
  }
  if (auto err = optionalString(object, "reason", format.reason)) return {format, err.wrap("\"http-response\": ")};
  if (!isFieldText(format.reason)) return {format, Error("\"http-response\": \"reason\" holds a control character")};
  if (auto err = checkFieldSize("\"reason\"", format.reason.size())) return {format, err.wrap("\"http-response\": ")};
  if (auto* headers = object.if_contains("headers")) {
    if (auto err = parseHeaders(*headers, format.headers)) return {format, err.wrap("\"http-response\": ")};
  }
  // `hasBody` is filled only because textOrBinary() asks for it: a response may lack a body,
  // whereas a stream may not lack content unless it closes.
  bool hasBody = false;
  if (auto err = textOrBinary(object, "body", format.body, hasBody)) return {format, err.wrap("\"http-response\": ")};
  return {format, {}};
}

// The formats stand under "formats" or on the item itself, never both.
[[nodiscard]] std::pair<const json::object*, Error> formatsOf(const json::object& item) {
  // Returning the item itself when "formats" is absent lets parseItem() look up both layouts in
  // the same way. The pointer leads into the caller's JSON document and is valid only as long as
  // that is. An empty "formats" object passes here and is refused at the end of parseItem().
  auto* formats = item.if_contains("formats");
  if (!formats) return {&item, {}};
  if (!formats->is_object()) return {nullptr, Error("\"formats\" must be an object")};
  if (item.contains("http-stream") || item.contains("http-response"))
    return {nullptr, Error("formats are given both under \"formats\" and on the item")};
  return {&formats->get_object(), {}};
}

// Messages made here don't say which item is meant; parsePublish() adds that, giving for instance
// "item 0: must be an object".
[[nodiscard]] std::pair<Item, Error> parseItem(const json::value& value) {
  Item item;
  if (!value.is_object()) return {item, Error("must be an object")};
  const auto& object = value.get_object();
  auto* channel = object.if_contains("channel");
  if (!channel || !channel->is_string() || channel->get_string().empty())
    return {item, Error("\"channel\" must be a non-empty string")};
  item.channel = std::string(channel->get_string());
  if (auto err = optionalString(object, "id", item.id)) return {item, err};
  if (auto err = optionalString(object, "prev-id", item.prevId)) return {item, err};

  auto [formats, err] = formatsOf(object);
  if (err) return {item, err};
  // The two formats are read independently, so one item may carry both, and a fault in either
  // refuses the item.
  if (auto* stream = formats->if_contains("http-stream")) {
    auto [format, err] = parseStream(*stream);
    if (err) return {item, err};
    item.stream = std::move(format);
  }
  if (auto* response = formats->if_contains("http-response")) {
    auto [format, err] = parseResponse(*response);
    if (err) return {item, err};
    item.response = std::move(format);
  }
  if (!item.stream && !item.response) return {item, Error("has no \"http-stream\" or \"http-response\" format")};
  return {item, {}};
}

}  // namespace

std::pair<std::vector<Item>, platform::Error> parsePublish(std::string_view body) {
  boost::system::error_code ec;
  // With an error code given, malformed JSON is reported through `ec` rather than by an exception.
  json::value document = json::parse(body, ec);
  if (ec) return {{}, Error("invalid JSON: " + ec.message())};
  if (!document.is_object()) return {{}, Error("the body must be a JSON object")};
  auto* items = document.get_object().if_contains("items");
  if (!items || !items->is_array()) return {{}, Error("\"items\" must be an array")};
  if (items->get_array().empty()) return {{}, Error("\"items\" is empty")};

  std::vector<Item> parsed;
  for (const auto& value : items->get_array()) {
    auto [item, err] = parseItem(value);
    // Each earlier item was appended, so parsed.size() is the zero-based index of the failing one:
    // a fault in the third gives "item 2: ". The items parsed before it are dropped.
    if (err) return {{}, err.wrap("item " + std::to_string(parsed.size()) + ": ")};
    parsed.push_back(std::move(item));
  }
  return {std::move(parsed), {}};
}

}  // namespace gripd

/*
 * Builds the JSON publish body and posts it, reducing the outcome to one Error that is empty for
 * any 2xx status. Both forms of publishBody() meet in the one taking a list, and shortText() makes
 * a refusal's body fit for a one-line message.
 */
#include "rig/run/publisher.hpp"

#include <boost/json.hpp>

#include "rig/run/exchange.hpp"

namespace rig {

namespace asio = boost::asio;
namespace json = boost::json;
using platform::Error;

namespace {

// A response body as one line of a message: markup left out, every run of
// white space one blank, cut after 200 bytes.
std::string shortText(const std::string& body) {
  std::string text;
  bool inTag = false;
  for (char c : body) {
    if (c == '<') inTag = true;
    if (inTag) {
      if (c == '>') inTag = false;
      // A tag becomes a blank rather than nothing, so the words around it stay apart:
      // "<h1>Bad</h1>\n key" gives "Bad key". A "<" that is never closed swallows the rest.
      c = ' ';
    }
    bool space = c == ' ' || c == '\n' || c == '\r' || c == '\t';
    // Skips leading blanks and all but the first of a run, which leaves at most one blank at the
    // end to remove.
    if (space && (text.empty() || text.back() == ' ')) continue;
    text += space ? ' ' : c;
  }
  if (!text.empty() && text.back() == ' ') text.pop_back();
  if (text.size() > 200) text = text.substr(0, 200) + "...";
  return text;
}

}  // namespace

std::string publishBody(std::string_view channel, std::string_view content) {
  return publishBody(std::vector<std::string>{std::string(channel)}, content);
}

std::string publishBody(const std::vector<std::string>& channels, std::string_view content,
                        const std::vector<bool>& polled) {
  json::array items;
  for (std::size_t i = 0; i < channels.size(); ++i) {
    json::object formats;
    // `polled` may be shorter than `channels`, or empty: channels past its end get the stream
    // format.
    if (i < polled.size() && polled[i]) {
      formats["http-response"] = json::object{{"code", 200}, {"reason", "OK"}, {"body", content}};
    } else {
      formats["http-stream"] = json::object{{"content", content}};
    }
    items.push_back(json::object{{"channel", channels[i]}, {"formats", std::move(formats)}});
  }
  return json::serialize(json::object{{"items", std::move(items)}});
}

asio::awaitable<Error> publish(std::string url, std::string key, std::string body, std::chrono::milliseconds limit) {
  platform::HeaderSet header;
  if (!key.empty()) header.set("Authorization", "Bearer " + key);
  // Status 0 with an error means that no response came at all.
  auto [reply, error] = co_await exchange("POST", url, std::move(body), limit, std::move(header), 1000);
  // A response body that breaks off after its status leaves the status to decide.
  if (error && reply.status == 0) co_return Error("publish to " + error.text());
  if (reply.status < 200 || reply.status > 299) {
    co_return Error("publish to " + url + " refused: " + std::to_string(reply.status) + " " + reply.reason +
                    (reply.text.empty() ? "" : ": " + shortText(reply.text)));
  }
  co_return Error();
}

}  // namespace rig

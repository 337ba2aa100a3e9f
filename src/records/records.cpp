/*
 * Builds one key table per record type as a function-local static, decodes payloads through those
 * tables, and writes the event and the proxy response as compact JSON by hand. Each decoder fills
 * a fresh local record and moves it into `out` only when json::decode reports no error, so a type
 * mismatch that still assigned other members never reaches the caller. The encoders write keys in
 * a fixed order and reserve room once for the longest string plus its likely escapes.
 */
#include "records/records.h"

#include "records/json.h"

namespace records {
namespace {

// Key tables, built on first use and only read afterwards.
const json::Record<Event>& event_table() {
  static const json::Record<Event> table("Event", {
                                                      json::field<&Event::Comment>("Comment"),
                                                      json::field<&Event::Number>("Number"),
                                                      json::field<&Event::WaitTime>("WaitTime"),
                                                  });
  return table;
}

const json::Record<ClientApplication>& client_application_table() {
  static const json::Record<ClientApplication> table(
      "ClientApplication",
      {
          json::field<&ClientApplication::installation_id>("installation_id"),
          json::field<&ClientApplication::app_title>("app_title"),
          json::field<&ClientApplication::app_version_code>("app_version_code"),
          json::field<&ClientApplication::app_package_name>("app_package_name"),
      });
  return table;
}

const json::Record<ClientContext>& client_context_table() {
  // The Client field keeps a pointer to the ClientApplication table; both are statics, so that
  // table lives as long as this one.
  static const json::Record<ClientContext> table(
      "ClientContext",
      {
          json::field<&ClientContext::Client>("Client", client_application_table()),
          json::field<&ClientContext::env>("env"),
          json::field<&ClientContext::custom>("custom"),
      });
  return table;
}

}  // namespace

core::Error decode_event(std::string_view payload, Event& out) {
  Event event;
  // Decoding into `event` rather than `out` keeps `out` untouched on a syntax error or a mismatch.
  if (auto err = json::decode(payload, event_table(), event)) return err;
  out = std::move(event);
  return {};
}

core::Error decode_client_context(std::string_view text, ClientContext& out) {
  ClientContext context;
  if (auto err = json::decode(text, client_context_table(), context)) return err;
  out = std::move(context);
  return {};
}

std::string encode_event(const Event& event) {
  std::string out;
  // The same head room that append_string asks for, so the text is allocated once.
  out.reserve(event.Comment.size() + event.Comment.size() / 8 + 64);
  out += "{\"Comment\":";
  json::append_string(out, event.Comment);
  out += ",\"Number\":";
  json::append_int(out, event.Number);
  out += ",\"WaitTime\":";
  json::append_int(out, event.WaitTime);
  out += '}';
  return out;
}

std::string encode_response(const ProxyResponse& response) {
  std::string out;
  out.reserve(response.body.size() + response.body.size() / 8 + 64);
  out += "{\"statusCode\":";
  json::append_int(out, response.statusCode);
  out += ",\"headers\":";
  // An empty map still writes {}; only an absent one writes null.
  if (!response.headers) {
    out += "null";
  } else {
    out += '{';
    bool first = true;
    // std::map iterates in byte order of its keys, so headers come out sorted, e.g.
    // {"A":"1","b":"2"}.
    for (const auto& [key, value] : *response.headers) {
      if (!first) out += ',';
      first = false;
      json::append_string(out, key);
      out += ':';
      json::append_string(out, value);
    }
    out += '}';
  }
  out += ",\"body\":";
  json::append_string(out, response.body);
  if (response.isBase64Encoded) out += ",\"isBase64Encoded\":true";
  out += '}';
  return out;
}

}  // namespace records

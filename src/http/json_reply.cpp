/*
 * Builds complete JSON replies: an error is encoded by writeJSON, which passes the text to
 * jsonResponse for the status, the content type and the closing newline.
 */
#include "http/json_reply.hpp"

namespace wgk::http {

Response jsonResponse(unsigned status, std::string encoded) {
    Response res;
    res.status = status;
    res.headers.set("Content-Type", "application/json");
    res.body = std::move(encoded);
    res.body.push_back('\n');
    return res;
}

Response writeJSONError(unsigned status, std::string_view message) {
    return writeJSON(status, [&](json::Writer& w) {
        w.beginObject();
        w.key("error");
        w.string(message);
        w.key("message");
        w.string(message);
        w.endObject();
    });
}

Response writeDecodeError(const base::Error& err, std::string_view message) {
    // Here `message` is dropped; the caller's text reaches the client only with a 400.
    if (err.isTooLarge()) return writeJSONError(413, "Request body too large");
    return writeJSONError(400, message);
}

}  // namespace wgk::http

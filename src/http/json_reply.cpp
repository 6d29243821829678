/*
 * Builds JSON replies and error envelopes, with each error helper fixing one more choice (key
 * form, media type, status) before jsonResponse assembles the reply.
 */
#include "http/json_reply.hpp"

namespace wgk::http {

Response jsonResponse(unsigned status, std::string encoded, std::string_view contentType) {
    Response res;
    res.status = status;
    res.headers.set("Content-Type", contentType);
    res.body = std::move(encoded);
    // Appended after the move, to the reply's own body, since `encoded` no longer holds the text.
    res.body.push_back('\n');
    return res;
}

Response jsonErrorResponse(unsigned status,
                           std::string_view message,
                           std::string_view contentType,
                           ErrorKeys keys) {
    json::Writer w;
    w.beginObject();
    w.key("error");
    w.string(message);
    if (keys == ErrorKeys::kErrorAndMessage) {
        w.key("message");
        w.string(message);
    }
    w.endObject();
    return jsonResponse(status, w.take(), contentType);
}

Response writeJSONError(unsigned status, std::string_view message) {
    return jsonErrorResponse(status, message, kJsonContentType, ErrorKeys::kErrorAndMessage);
}

Response writeDecodeError(const base::Error& err, std::string_view message) {
    // An over-limit body gets its own fixed text, so the caller's `message` is used for the 400
    // alone.
    if (err.isTooLarge()) return writeJSONError(413, "Request body too large");
    return writeJSONError(400, message);
}

}  // namespace wgk::http

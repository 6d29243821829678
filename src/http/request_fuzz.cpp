// Request reading: request line, fields, length-delimited and chunked bodies, fed in pieces as
// a socket delivers them, into the server's Request.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "http/detail/request_parser.hpp"
#include "http/request.hpp"

namespace {

using wgk::http::detail::RequestParser;

// Both parsers need the same limits, or one could refuse input that the other accepts.
void configure(RequestParser& parser) {
    parser.header_limit(64 * 1024);
    parser.body_limit(256 * 1024);
}

// abort makes the fuzzer record the input, and unlike assert it stays active when NDEBUG is
// defined.
void check(bool ok) {
    if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    // The first byte picks a piece size from 1 to 100 (250 gives 1 + 50 = 51); the rest is the
    // request.
    const std::size_t piece = 1 + data[0] % 100;
    const std::string_view bytes(reinterpret_cast<const char*>(data + 1), size - 1);

    RequestParser inPieces;
    configure(inPieces);
    const auto a = wgk::http::detail::parseRequestBytes(inPieces, bytes, piece);
    RequestParser atOnce;
    configure(atOnce);
    const auto b = wgk::http::detail::parseRequestBytes(atOnce, bytes, bytes.size());

    // How the bytes arrive must not change what the request is.
    check(!a.error == !b.error);
    // Both runs failed here, so there is no parsed request to compare.
    if (a.error) return 0;
    check(a.consumed == b.consumed && a.consumed <= bytes.size());
    check(inPieces.method == atOnce.method && inPieces.target == atOnce.target);
    check(inPieces.body == atOnce.body);
    check(inPieces.headers.fields() == atOnce.headers.fields());
    if (auto length = inPieces.content_length()) check(*length == inPieces.body.size());

    // Moving gives up the parser's fields, so the comparisons above have to come first.
    wgk::http::Request req(
        std::move(inPieces.method), std::move(inPieces.target), std::move(inPieces.headers));
    const std::string_view target = req.target();
    // The stored offsets must give views inside the target's own buffer; an empty part is exempt.
    for (const std::string_view part : {req.path(), req.rawQuery()}) {
        check(part.empty() || (part.data() >= target.data() &&
                               part.data() + part.size() <= target.data() + target.size()));
    }
    (void)req.queryValue("since");
    (void)req.header("Expect");
    return 0;
}

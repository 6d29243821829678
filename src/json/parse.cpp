#include "json/parse.hpp"

#include <string>

#include <boost/json/stream_parser.hpp>

namespace wgk::json {

base::Result<bjson::value> parseOne(std::string_view body) {
    bjson::parse_options opt;
    opt.max_depth = 1000;
    bjson::stream_parser parser({}, opt);
    boost::system::error_code ec;
    // write_some stops after the first complete value; finish() only completes a number or
    // literal that runs to the end of the body (and reports an empty or cut-off body).
    parser.write_some(body.data(), body.size(), ec);
    if (!ec && !parser.done()) parser.finish(ec);
    if (ec) {
        if (ec == bjson::error::incomplete && body.find_first_not_of(" \t\r\n") == body.npos) {
            return base::Error(base::Errc::kInvalid, "invalid JSON: empty body");
        }
        return base::Error(base::Errc::kInvalid, "invalid JSON: " + ec.message());
    }
    return parser.release();
}

}  // namespace wgk::json

// vorn_event_tool: reads one event as JSON text on stdin and writes it back
// on stdout, so that tests can hold the event's JSON form against an
// independent peer (Python's json). The text is parsed into a document first
// and the event read from it, as the reader of the worker message that
// carries events does. A decode error goes to stderr with exit status 1; a
// usage error exits with 2.
//
//   vorn_event_tool <out>    out: json (compact text) | doc (the document form) | debug
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

#include "vorn/runtime/event_json.hpp"
#include "vorn/wire/json_reader.hpp"
#include "vorn/wire/json_writer.hpp"

int main(int argc, char** argv) {
    if (argc != 2) {
        std::cerr << "usage: vorn_event_tool <json|doc|debug>\n";
        return 2;
    }
    const std::string_view out = argv[1];
    if (out != "json" && out != "doc" && out != "debug") {
        std::cerr << "usage: vorn_event_tool <json|doc|debug>\n";
        return 2;
    }
    const std::string input((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    auto doc = vorn::wire::parse_json(input);
    if (!doc) {
        std::cerr << doc.error().message() << "\n";
        return 1;
    }
    auto event = vorn::event_from_json_document(*doc);
    if (!event) {
        std::cerr << event.error().message() << "\n";
        return 1;
    }
    std::string text;
    if (out == "json") text = vorn::event_to_json_text(*event);
    else if (out == "doc") text = vorn::wire::to_text(vorn::event_to_json_document(*event));
    else text = vorn::event_debug(*event);
    std::fwrite(text.data(), 1, text.size(), stdout);
    return 0;
}

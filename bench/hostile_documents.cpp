// What one hostile document costs the pure core: processor time and peak
// resident memory of render_epos for documents built to be expensive to
// parse or to render, each in a process of its own so that its peak is its
// own. Prints one line per document with the outcome (bytes rendered or the
// error that refused it).
//
//   hostile_documents            every document
//   hostile_documents NAME...    only those
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/printer_profile.h"
#include "bench/workloads.h"
#include "epos/capabilities.h"
#include "epos/epos_print.h"

namespace {

using quorvel::bench::envelope;
using quorvel::bench::printer_80mm;

constexpr std::size_t BODY_LIMIT = 16 << 20;  // the service takes no larger body

std::string attributes(int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += " a" + std::to_string(i) + "=\"\"";
    return out;
}

// Repeats `unit` inside the envelope until the body reaches the service's limit.
std::string flood(const std::string& unit) {
    const std::size_t frame = envelope("").size();
    std::string body;
    body.reserve(BODY_LIMIT);
    while (frame + body.size() + unit.size() <= BODY_LIMIT) body += unit;
    return envelope(body);
}

std::string with_entity(const std::string& value, const std::string& use) {
    const std::string doc = envelope("");
    std::string body;
    const std::size_t room = BODY_LIMIT - doc.size() - 200 - value.size();
    while (body.size() + use.size() <= room) body += use;
    return "<!DOCTYPE s [<!ENTITY e \"" + value + "\">]>" + envelope(body);
}

std::string repeat(const std::string& unit, int count) {
    std::string out;
    for (int i = 0; i < count; ++i) out += unit;
    return out;
}

struct Hostile {
    const char* name;
    std::function<std::string()> document;
};

const Hostile DOCUMENTS[] = {
    // One element carrying 40,000 distinct attributes: 356 KB.
    {"attributes_40000", [] { return envelope("<text" + attributes(40000) + "/>"); }},
    // 16 MiB of elements with 30,000 attributes each.
    {"attribute_flood", [] { return flood("<text" + attributes(30000) + "/>"); }},
    // 16 MiB of the smallest element.
    {"element_flood", [] { return flood("<a/>"); }},
    // 16 MiB of an entity reference whose replacement holds 25 elements.
    {"entity_elements", [] {
         return with_entity(repeat("<a/>", 25), "&e;");
     }},
    // 16 MiB of references to a 100-character text entity inside text elements.
    {"entity_text", [] { return with_entity(std::string(100, 'x'), "<text>" + repeat("&e;", 1000) + "</text>"); }},
    // Text entities expanded past the job limit: 15 MiB of comments first, so
    // that the parser's amplification bound (ten times what it has read)
    // allows 70 MB of text from 1 MiB of references.
    {"text_over_job_limit", [] {
         return "<!DOCTYPE s [<!ENTITY e \"" + std::string(200, 'x') + "\">]>" + repeat("<!--" + std::string(5 << 20, ' ') + "-->", 3) + envelope("<text>" + repeat("&e;", 350'000) + "</text>");
     }},
    // 16 MiB of empty text elements.
    {"text_flood", [] { return flood("<text/>"); }},
    // 40,000 default attributes declared for one element, then that element.
    {"default_attributes", [] {
         std::string dtd = "<!DOCTYPE s [<!ATTLIST text";
         for (int i = 0; i < 40000; ++i) dtd += " a" + std::to_string(i) + " CDATA \"\"";
         return dtd + ">]>" + envelope("<text/>");
     }},
    // 250 nested elements declaring 64 namespaces each, then elements whose
    // 64 attributes name the outermost prefixes: every prefix is looked up
    // through all the namespaces in scope.
    {"namespace_depth", [] {
         std::string open, close, attrs;
         for (int level = 0; level < 250; ++level) {
             open += "<n";
             for (int i = 0; i < 64; ++i)
                 open += " xmlns:p" + std::to_string(level * 64 + i) + "=\"u:" + std::to_string(level * 64 + i) + "\"";
             open += ">";
             close += "</n>";
         }
         for (int i = 0; i < 64; ++i) attrs += " p" + std::to_string(i) + ":a=\"\"";
         const std::string element = "<a" + attrs + "/>";
         std::string body;
         while (open.size() + body.size() + close.size() + element.size() + 300 < BODY_LIMIT &&
                body.size() / element.size() < 49'000)
             body += element;
         return envelope(open + body + close);
     }},
    // Within every count: 256 namespaces nested 4 deep, elements of 64
    // attributes naming the outermost prefixes up to 100,000 attributes, and
    // 64 declared defaults for each of them.
    {"within_limits", [] {
         std::string open, close, attrs, defaults = "<!DOCTYPE s:Envelope [<!ATTLIST a";
         for (int level = 0; level < 4; ++level) {
             open += "<n";
             for (int i = 0; i < 63; ++i)
                 open += " xmlns:p" + std::to_string(level * 63 + i) + "=\"u:" + std::to_string(level * 63 + i) + "\"";
             open += ">";
             close += "</n>";
         }
         for (int i = 0; i < 64; ++i) attrs += " p" + std::to_string(i % 63) + ":a" + std::to_string(i) + "=\"\"";
         for (int i = 0; i < 64; ++i) defaults += " d" + std::to_string(i) + " CDATA \"v\"";
         return defaults + ">]>" + envelope(open + repeat("<a" + attrs + "/>", 1500) + repeat("<a/>", 48'000) + close);
     }},
    // 202 bytes asking for 67 MB of line feeds, just under the job limit.
    {"feed_67000000", [] { return envelope("<feed line=\"67000000\"/>"); }},
    // The receipt the shops send, for comparison.
    {"text_receipt", [] { return quorvel::bench::text_receipt(); }},
};

double seconds(const timeval& tv) { return static_cast<double>(tv.tv_sec) + tv.tv_usec / 1e6; }

void run(const Hostile& hostile) {
    std::fflush(stdout);
    const pid_t child = fork();
    if (child == 0) {
        const std::string doc = hostile.document();
        std::string outcome;
        try {
            outcome = std::to_string(quorvel::epos::render_epos(doc, 512, printer_80mm()).size()) + " bytes";
        } catch (const std::exception& e) {
            outcome = std::string("refused: ") + std::string(e.what()).substr(0, 90);
        }
        std::printf("%-20s %9zu body bytes  -> %s\n", hostile.name, doc.size(), outcome.c_str());
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    rusage usage{};
    wait4(child, &status, 0, &usage);
    std::printf("%-20s cpu %8.3f s  peak rss %7.1f MB\n", hostile.name,
                seconds(usage.ru_utime) + seconds(usage.ru_stime), usage.ru_maxrss / 1024.0);
}

}  // namespace

int main(int argc, char** argv) {
    for (const auto& hostile : DOCUMENTS) {
        bool wanted = argc == 1;
        for (int i = 1; i < argc; ++i) wanted = wanted || std::strcmp(argv[i], hostile.name) == 0;
        if (wanted) run(hostile);
    }
    return 0;
}

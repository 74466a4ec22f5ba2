#include "epos/epos_print.h"

#include <libxml/SAX2.h>
#include <libxml/parser.h>
#include <libxml/parserInternals.h>
#include <libxml/tree.h>
#include <libxml/xmlerror.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "epos/console.h"
#include "epos/document_limits.h"
#include "epos/escpos.h"
#include "epos/image.h"
#include "epos/job_memory.h"
#include "epos/printer_link.h"
#include "epos/render_slots.h"
#include "epos/xml_text.h"
#include "base/whole_number.h"
#include "base/errors.h"
#include "base/log.h"
#include "base/log_text.h"
#include "platform/environment.h"

namespace quorvel::epos {

namespace {

constexpr const char* EPOS_PRINT_NS = "http://www.epson-pos.com/schemas/2011/03/epos-print";

std::atomic<std::int64_t> PRINT_WIDTH{DEFAULT_PRINT_WIDTH};

struct DocFree {
    void operator()(xmlDoc* doc) const { xmlFreeDoc(doc); }
};
struct ParserCtxtFree {
    void operator()(xmlParserCtxt* ctxt) const { xmlFreeParserCtxt(ctxt); }
};
struct XmlCharFree {
    void operator()(xmlChar* s) const { xmlFree(s); }
};
using DocPtr = std::unique_ptr<xmlDoc, DocFree>;

std::string_view as_view(const xmlChar* s) {
    return s ? std::string_view(reinterpret_cast<const char*>(s)) : std::string_view{};
}

// Nothing outside the document is ever read on behalf of a client.
xmlParserInputPtr refuse_external_entity(const char*, const char*, xmlParserCtxtPtr) { return nullptr; }

// What the parser's callbacks found wrong with the document, beyond its
// syntax, and what its entity references have cost so far.
struct ParseRefusal {
    std::string message;
    std::size_t references = 0;
    std::size_t expanded = 0;
};

// Each reference to a declared entity is copied into the tree, and libxml2
// appends the copy to the text before it by measuring that text again: many
// references in one long text cost time in the square of their number.
constexpr std::size_t MAX_ENTITY_REFERENCES = 256;
constexpr std::size_t MAX_ENTITY_TEXT = 1 << 20;  // bytes of replacement text in all

std::size_t replacement_size(const xmlEntity* entity) {
    if (!entity->children) return static_cast<std::size_t>(std::max(entity->length, 0));
    std::size_t size = 0;
    for (const xmlNode* node = entity->children; node; node = node->next)
        if (node->content) size += std::strlen(reinterpret_cast<const char*>(node->content));
    return size;
}

void refuse(xmlParserCtxtPtr ctxt, ParseRefusal& refusal, std::string message) {
    if (refusal.message.empty()) refusal.message = std::move(message);
    ctxt->wellFormed = 0;
    xmlStopParser(ctxt);
}

// An entity whose replacement holds markup would put a copy of its elements
// into the tree at every reference, past the count made before parsing; text
// entities (and &amp; and its kind, which never come here) are expanded
// within the bounds above.
xmlEntityPtr get_entity(void* context, const xmlChar* name) {
    auto* ctxt = static_cast<xmlParserCtxtPtr>(context);
    xmlEntityPtr entity = xmlSAX2GetEntity(context, name);
    auto* refusal = static_cast<ParseRefusal*>(ctxt->_private);
    // Declarations look their entities up too; only references count.
    if (!entity || !refusal || entity->etype != XML_INTERNAL_GENERAL_ENTITY || ctxt->inSubset != 0)
        return entity;
    if (entity->content && xmlStrchr(entity->content, '<')) {
        refuse(ctxt, *refusal, "Entity '" + std::string(as_view(name)) + "' expands to markup");
        return nullptr;
    }
    refusal->expanded += replacement_size(entity);
    if (++refusal->references > MAX_ENTITY_REFERENCES || refusal->expanded > MAX_ENTITY_TEXT) {
        refuse(ctxt, *refusal,
               "Entity references expand to more than " + std::to_string(MAX_ENTITY_REFERENCES) +
                   " references or " + std::to_string(MAX_ENTITY_TEXT) + " bytes");
        return nullptr;
    }
    return entity;
}

// The document from the request body. Its markup is counted first (see
// document_limits.h); entities declared inside the document are expanded,
// within libxml2's amplification and text-size limits, when they hold text
// only; nothing is fetched from the network or the disk (no external DTD or
// entity).
DocPtr parse_document(std::string_view xml_data) {
    static std::once_flag init;
    std::call_once(init, [] {
        xmlInitParser();
        xmlSetExternalEntityLoader(refuse_external_entity);
    });

    if (xml_data.size() > INT_MAX) throw XmlError("Document too large");
    const XmlText xml = xml_text(xml_data);
    const std::string_view text = xml.text();
    check_document_limits(text);
    if (text.size() > INT_MAX) throw XmlError("Document too large");

    const std::unique_ptr<xmlParserCtxt, ParserCtxtFree> ctxt(xmlNewParserCtxt());
    if (!ctxt) throw std::bad_alloc();
    ParseRefusal refusal;
    ctxt->_private = &refusal;
    ctxt->sax->getEntity = get_entity;
    // The encoding was settled by xml_text: the declaration must not change it.
    DocPtr doc(xmlCtxtReadMemory(ctxt.get(), text.data(), static_cast<int>(text.size()), nullptr,
                                 nullptr,
                                 XML_PARSE_NOENT | XML_PARSE_NONET | XML_PARSE_NOERROR | XML_PARSE_NOWARNING |
                                     XML_PARSE_IGNORE_ENC));
    if (!refusal.message.empty()) throw XmlError(refusal.message);
    if (doc && xmlDocGetRootElement(doc.get())) return doc;

    const xmlError* err = xmlCtxtGetLastError(ctxt.get());
    std::string message = err && err->message ? err->message : "Document is empty";
    while (!message.empty() && (message.back() == '\n' || message.back() == ' ')) message.pop_back();
    if (err) message += ", line " + std::to_string(err->line) + ", column " + std::to_string(err->int2);
    throw XmlError(message);
}

// The first element below the root, in document order, named epos-print in
// the ePOS-Print namespace. The root itself never counts.
xmlNode* find_epos_print(xmlNode* root) {
    xmlNode* node = root->children;
    while (node && node != root) {
        if (node->type == XML_ELEMENT_NODE && as_view(node->name) == "epos-print" && node->ns &&
            as_view(node->ns->href) == EPOS_PRINT_NS)
            return node;
        if (node->type == XML_ELEMENT_NODE && node->children) {
            node = node->children;
            continue;
        }
        while (node != root && !node->next) node = node->parent;
        if (node != root) node = node->next;
    }
    return nullptr;
}

std::optional<std::string> attribute(xmlNode* element, const char* name) {
    const std::unique_ptr<xmlChar, XmlCharFree> value(
        xmlGetNoNsProp(element, reinterpret_cast<const xmlChar*>(name)));
    if (!value) return std::nullopt;
    return std::string(as_view(value.get()));
}

// The character data directly inside `element` before its first child node
// of another kind. An image payload is one text node, so it is viewed in
// place rather than copied.
class OwnText {
public:
    explicit OwnText(xmlNode* element) {
        xmlNode* node = element->children;
        int pieces = 0;
        for (; node && (node->type == XML_TEXT_NODE || node->type == XML_CDATA_SECTION_NODE);
             node = node->next) {
            if (pieces++ == 0) {
                view_ = as_view(node->content);
            } else {
                if (pieces == 2) joined_.assign(view_);
                joined_ += as_view(node->content);
                view_ = joined_;
            }
        }
    }
    OwnText(const OwnText&) = delete;
    OwnText& operator=(const OwnText&) = delete;
    std::string_view view() const { return view_; }

private:
    std::string_view view_;
    std::string joined_;
};

bool is_element(xmlNode* node, std::string_view name) {
    return node->type == XML_ELEMENT_NODE && as_view(node->name) == name;
}

bool is_order_text(xmlNode* node) {
    return is_element(node, "text") && attribute(node, "type") == "order";
}

std::int64_t size_attribute(xmlNode* element, const char* name) {
    const auto text = attribute(element, name);
    if (!text) return 0;
    const auto value = parse_whole_number(*text);
    if (!value)
        throw ValueError(std::string("invalid whole number for image ") + name + ": '" + *text + "'");
    return *value;
}

void render_text(Generator& p, xmlNode* element, std::string_view align) {
    p.style(align);
    const OwnText own(element);
    p.text(own.view());
    p.text("\n");
}

void render_image(Generator& p, xmlNode* element, std::int64_t print_width, DecodeWork& work) {
    const std::int64_t width = size_attribute(element, "width");
    const std::int64_t height = size_attribute(element, "height");
    try {
        const OwnText own(element);
        BilevelImage img = decode_image_data(own.view(), width, height, work);
        work.check_fits(img.width, img.height);
        p.image(pad_image_to_center(std::move(img), print_width));
    } catch (const BusyError&) {
        throw;  // the box is at capacity: the job is refused, not printed without its picture
    } catch (const std::exception& e) {
        // Past the document's decode allowance the job fails as a whole
        // rather than print without its pictures and answer success.
        if (work.exhausted()) throw;
        print_line(std::string("⚠️ Skipping image: ") + log_text(e.what()));
    }
}

void check_job_room(const Generator& p, std::size_t more) {
    check_job_size(more > MAX_JOB_BYTES ? more : p.output().size() + more);
}

void render_feed(Generator& p, xmlNode* element) {
    const auto line = parse_whole_number(attribute(element, "line").value_or("1")).value_or(1);
    const auto count = static_cast<std::size_t>(std::max<std::int64_t>(1, line));
    check_job_room(p, count);
    p.feed(count);
}

}  // namespace

std::int64_t load_print_width() {
    const auto env = platform::environment_variable("QUORVEL_PRINT_WIDTH");
    std::int64_t width = DEFAULT_PRINT_WIDTH;
    if (env) {
        const auto value = parse_whole_number(*env);
        if (!value)
            throw ValueError("QUORVEL_PRINT_WIDTH is not a whole number: '" + *env + "'");
        width = *value;
    }
    PRINT_WIDTH.store(width);
    return width;
}

std::int64_t print_width() { return PRINT_WIDTH.load(); }

// The generator's output doubles as the job's buffer: feeds and the cut go
// through it too, so every element's bytes land once, in document order,
// and a large picture is never copied from one buffer to another.
std::string render_epos(std::string_view xml_data, std::int64_t print_width,
                        const capabilities::ProfilePtr& profile, JobCharge* charge, RenderSlots::Held* slot) {
    const DocPtr doc = parse_document(xml_data);
    xmlNode* epos = find_epos_print(xmlDocGetRootElement(doc.get()));
    if (!epos) throw ValueError("No <epos-print> element found");

    const capabilities::ProfilePtr printer = profile ? profile : capabilities::get_profile();
    Generator p(printer);
    if (charge) p.charge_to(*charge);
    DecodeWork decode_work(print_width, MAX_JOB_BYTES, printer, slot);

    // The first order-type text is the receipt's header, centred above the rest.
    for (xmlNode* child = epos->children; child; child = child->next) {
        if (!is_order_text(child)) continue;
        render_text(p, child, "center");
        p.reset_style();
        check_job_room(p, 0);
        break;
    }

    for (xmlNode* child = epos->children; child; child = child->next) {
        if (child->type != XML_ELEMENT_NODE) continue;
        const std::string_view name = as_view(child->name);
        if (name == "text") {
            if (!is_order_text(child)) render_text(p, child, attribute(child, "align").value_or("left"));
        } else if (name == "image") {
            render_image(p, child, print_width, decode_work);
        } else if (name == "feed") {
            render_feed(p, child);
        } else if (name == "cut") {
            p.raw(std::string_view("\n\n\n\n\x1d\x56\x00", 7));
        }
        check_job_room(p, 0);
    }
    return p.take_output();
}

RenderedJob render_job(std::string_view xml_data, const std::string& client) {
    // The first step before the slot: an address whose share is taken by
    // jobs waiting on its printer waits for it without holding a slot.
    JobCharge memory(job_memory(), client);
    RenderSlots::Held slot(render_slots(), client);
    memory.render_under(&slot);
    std::string bytes = render_epos(xml_data, print_width(), nullptr, &memory, &slot);
    memory.render_under(nullptr);
    return RenderedJob{std::move(memory), std::move(bytes)};
}

void parse_and_print_epos(const std::string& printer_ip, std::string_view xml_data, const std::string& client) {
    const RenderedJob job = render_job(xml_data, client);
    deliver_job(printer_ip, job.bytes);
}

void send_test_receipt(const std::string& printer_ip) {
    send_to_printer_raw(printer_ip, test_receipt());
    printer_logger()->info("TEST PRINT OK: sent to {}:{}", log_value(printer_ip), printer_port);
}

}  // namespace quorvel::epos

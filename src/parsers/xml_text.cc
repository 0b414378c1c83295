#include <pugixml.hpp>

#include <string_view>
#include <vector>

#include "parsers/extract.h"
#include "records/text.h"

namespace quorvane {

namespace {

std::string_view local_name(const char* name) {
  std::string_view s(name);
  const std::size_t colon = s.rfind(':');
  return colon == std::string_view::npos ? s : s.substr(colon + 1);
}

bool is_element_named(pugi::xml_node node, std::string_view local) {
  return node.type() == pugi::node_element && local_name(node.name()) == local;
}

// The text of a "t" element: its leading run of character data and CDATA children.
std::string leading_text(pugi::xml_node t) {
  std::string text;
  for (pugi::xml_node child = t.first_child();
       child && (child.type() == pugi::node_pcdata || child.type() == pugi::node_cdata);
       child = child.next_sibling()) {
    text += child.value();
  }
  return text;
}

// A paragraph's text is the stretch [begin, end) of all "t" texts met inside paragraphs, in
// document order: nested paragraphs share their stretch with the outer one instead of copying.
struct Paragraph {
  std::size_t begin;
  std::size_t end;
  std::size_t nonblank_before;  // non-blank "t" texts met before the paragraph opened
  bool blank;
};

}  // namespace

Result<std::string> collect_xml_text(std::string xml, std::size_t max_chars) {
  pugi::xml_document document;
  // Whitespace-only runs are kept (Word writes a space as a run of its own); comments and
  // processing instructions are kept as nodes because they end the leading text of a "t"; the
  // document type declaration is parsed only so that it can be refused.
  const unsigned options = pugi::parse_default | pugi::parse_ws_pcdata | pugi::parse_comments | pugi::parse_pi |
                           pugi::parse_doctype;
  const pugi::xml_parse_result parsed =
      document.load_buffer_inplace(xml.data(), xml.size(), options, pugi::encoding_utf8);
  if (!parsed) {
    return error(std::string("文档 XML 无法解析：") + parsed.description() + " at offset " +
                 decimal(static_cast<std::uint64_t>(parsed.offset)));
  }
  for (pugi::xml_node node = document.first_child(); node; node = node.next_sibling()) {
    if (node.type() == pugi::node_doctype) {
      return error("文档 XML 无法解析：document type declarations are not allowed");
    }
  }

  // One pass in document order without recursion: deep nesting costs neither stack nor
  // quadratic time.
  std::string texts;
  std::vector<Paragraph> paragraphs;
  std::vector<std::size_t> open;
  std::size_t nonblank_texts = 0;
  pugi::xml_node node = document.first_child();
  while (node) {
    if (is_element_named(node, "p")) {
      open.push_back(paragraphs.size());
      paragraphs.push_back({texts.size(), texts.size(), nonblank_texts, true});
    } else if (!open.empty() && is_element_named(node, "t")) {
      const std::string text = leading_text(node);
      // pugixml writes a character reference to a surrogate or beyond U+10FFFF as ill-formed
      // UTF-8; such a reference is not well-formed XML.
      if (!is_valid_utf8(text)) return error("文档 XML 无法解析：character reference to a non-character");
      if (!trim_white_space(text).empty()) ++nonblank_texts;
      texts += text;
    }
    if (node.type() == pugi::node_element && node.first_child()) {
      node = node.first_child();
      continue;
    }
    // Leave this node and every ancestor that has no next sibling.
    while (node) {
      if (is_element_named(node, "p")) {
        Paragraph& p = paragraphs[open.back()];
        open.pop_back();
        p.end = texts.size();
        p.blank = nonblank_texts == p.nonblank_before;
      }
      if (pugi::xml_node next = node.next_sibling()) {
        node = next;
        break;
      }
      node = node.parent();
      if (node == document) node = pugi::xml_node();
    }
  }

  std::string out;
  std::size_t chars = 0;
  bool first = true;
  for (const Paragraph& p : paragraphs) {
    if (p.blank) continue;
    if (chars >= max_chars) break;
    if (!first) {
      out.push_back('\n');
      ++chars;
    }
    first = false;
    const std::string_view kept =
        code_point_prefix(std::string_view(texts).substr(p.begin, p.end - p.begin), max_chars - chars);
    out += kept;
    chars += count_code_points(kept);
  }
  return out;
}

}  // namespace quorvane

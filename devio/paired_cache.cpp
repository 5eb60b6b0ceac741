#include "devio/paired_cache.h"

#include <iterator>

#include "devio/rapidxml.h"
#include "devio/xml_nesting.h"
#include "platform/file.h"

namespace devio {
namespace {

// Far above what any number of paired devices takes; anything larger is not ours.
constexpr size_t kMaxFileSize = 1 << 20;
// The file nests two elements deep; deeper would only let a hostile file run the parser,
// which descends recursively, out of stack.
constexpr int kMaxNesting = 8;

std::optional<std::string> attribute(rapidxml::xml_node<>* node, const char* name) {
  rapidxml::xml_attribute<>* a = node->first_attribute(name);
  if (a == nullptr) return std::nullopt;
  return std::string(a->value(), a->value_size());
}

}  // namespace

std::vector<PairedCacheElement> read_paired_cache(const std::string& file) {
  std::vector<PairedCacheElement> result;
  // A link at the name is not followed, nor anything but a regular file read.
  auto text = platform::file::readFile(file, kMaxFileSize);
  if (!text || !xml_nesting_within(*text, kMaxNesting)) return result;
  text->push_back('\0');  // the parser works in place on a terminated buffer
  try {
    rapidxml::xml_document<> doc;
    doc.parse<0>(text->data());
    rapidxml::xml_node<>* root = doc.first_node("devices");
    if (root == nullptr) return result;
    for (auto* node = root->first_node("device"); node != nullptr;
         node = node->next_sibling("device")) {
      PairedCacheElement e;
      e.path = attribute(node, "path");
      e.pid = attribute(node, "pid");
      e.name = attribute(node, "name");
      e.radio = attribute(node, "radio");
      e.interface = attribute(node, "interface");
      result.push_back(std::move(e));
    }
  } catch (const rapidxml::parse_error&) {
    result.clear();
  } catch (const std::exception&) {
    result.clear();
  }
  return result;
}

std::string paired_cache_text(const std::vector<PairedCacheEntry>& entries) {
  rapidxml::xml_document<> doc;
  auto* declaration = doc.allocate_node(rapidxml::node_declaration);
  declaration->append_attribute(doc.allocate_attribute("version", "1.0"));
  declaration->append_attribute(doc.allocate_attribute("encoding", "utf-8"));
  doc.append_node(declaration);
  auto* root = doc.allocate_node(rapidxml::node_element, "devices");
  doc.append_node(root);
  for (const auto& e : entries) {
    auto* node = doc.allocate_node(rapidxml::node_element, "device");
    // The document points into these strings, so they live in its pool.
    auto value = [&](const std::string& s) { return doc.allocate_string(s.c_str(), s.size() + 1); };
    node->append_attribute(doc.allocate_attribute("path", value(e.path)));
    node->append_attribute(doc.allocate_attribute("pid", value(e.pid)));
    node->append_attribute(doc.allocate_attribute("name", value(e.name)));
    node->append_attribute(doc.allocate_attribute("radio", value(e.radio)));
    node->append_attribute(doc.allocate_attribute("interface", value(e.interface)));
    root->append_node(node);
  }
  std::string text;
  rapidxml::print(std::back_inserter(text), doc, 0);
  return text;
}

bool write_paired_cache(const std::string& file, const std::vector<PairedCacheEntry>& entries) {
  std::string text;
  try {
    text = paired_cache_text(entries);
  } catch (const std::exception&) {
    return false;
  }
  return platform::file::replaceFile(file, text, 0600);
}

}  // namespace devio

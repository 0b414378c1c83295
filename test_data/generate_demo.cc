// Build-time generator of the demo documents. Writes one C++ source file that holds the six demo
// documents and the marker as constant bytes, in the order the demo command writes them.
// Usage: generate_demo OUTPUT.cc
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <utility>
#include <vector>

namespace {

// The path of this program, relative to the source tree, as the marker names it.
constexpr const char* kGeneratedBy = "test_data/generate_demo.cc";

// 12:00:00 on 26 September 2026 in MS-DOS form.
constexpr std::uint16_t kDosTime = (12 << 11) | (0 << 5) | (0 / 2);
constexpr std::uint16_t kDosDate = ((2026 - 1980) << 9) | (9 << 5) | 26;

std::uint32_t crc32(const std::string& data) {
  std::uint32_t table[256];
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
    table[i] = c;
  }
  std::uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : data) crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
  return crc ^ 0xFFFFFFFFu;
}

void put16(std::string& out, std::uint32_t v) {
  out += static_cast<char>(v & 0xFF);
  out += static_cast<char>((v >> 8) & 0xFF);
}

void put32(std::string& out, std::uint32_t v) {
  put16(out, v & 0xFFFF);
  put16(out, v >> 16);
}

using Part = std::pair<std::string, std::string>;  // entry name, content

// A ZIP archive of stored entries (method 0), UTF-8 names, no extra fields, descriptors or
// comments; the central directory lists the entries in the same order.
std::string stored_zip(const std::vector<Part>& parts) {
  constexpr std::uint16_t kVersion = 20;   // 2.0
  constexpr std::uint16_t kMadeBy = 20;    // 2.0, MS-DOS host (upper byte 0)
  constexpr std::uint16_t kUtf8Names = 1 << 11;
  std::string out;
  std::string central;
  for (const auto& [name, content] : parts) {
    const std::uint32_t offset = static_cast<std::uint32_t>(out.size());
    const std::uint32_t crc = crc32(content);
    const auto size = static_cast<std::uint32_t>(content.size());
    const auto name_len = static_cast<std::uint16_t>(name.size());
    put32(out, 0x04034b50);
    put16(out, kVersion);
    put16(out, kUtf8Names);
    put16(out, 0);
    put16(out, kDosTime);
    put16(out, kDosDate);
    put32(out, crc);
    put32(out, size);
    put32(out, size);
    put16(out, name_len);
    put16(out, 0);
    out += name;
    out += content;

    put32(central, 0x02014b50);
    put16(central, kMadeBy);
    put16(central, kVersion);
    put16(central, kUtf8Names);
    put16(central, 0);
    put16(central, kDosTime);
    put16(central, kDosDate);
    put32(central, crc);
    put32(central, size);
    put32(central, size);
    put16(central, name_len);
    put16(central, 0);  // extra
    put16(central, 0);  // comment
    put16(central, 0);  // disk
    put16(central, 0);  // internal attributes
    put32(central, 0);  // external attributes
    put32(central, offset);
    central += name;
  }
  const auto central_offset = static_cast<std::uint32_t>(out.size());
  out += central;
  put32(out, 0x06054b50);
  put16(out, 0);
  put16(out, 0);
  put16(out, static_cast<std::uint16_t>(parts.size()));
  put16(out, static_cast<std::uint16_t>(parts.size()));
  put32(out, static_cast<std::uint32_t>(central.size()));
  put32(out, central_offset);
  put16(out, 0);
  return out;
}

const std::string kXmlDecl = R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";
const std::string kRelNs = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
const std::string kPresNs =
    R"( xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main")"
    R"( xmlns:r="http://schemas.openxmlformats.org/officeDocument/2006/relationships")"
    R"( xmlns:p="http://schemas.openxmlformats.org/presentationml/2006/main")";

std::string content_types(const std::vector<Part>& overrides) {
  std::string x = kXmlDecl +
                  R"(<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">)"
                  R"(<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>)"
                  R"(<Default Extension="xml" ContentType="application/xml"/>)";
  for (const auto& [part, type] : overrides) {
    x += "<Override PartName=\"" + part + "\" ContentType=\"" + type + "\"/>";
  }
  return x + "</Types>";
}

struct Rel {
  std::string id;
  std::string type;  // the last segment of the relationship type
  std::string target;
};

std::string relationships(const std::vector<Rel>& rels) {
  std::string x = kXmlDecl + R"(<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">)";
  for (const Rel& r : rels) {
    x += "<Relationship Id=\"" + r.id + "\" Type=\"" + kRelNs + "/" + r.type + "\" Target=\"" + r.target + "\"/>";
  }
  return x + "</Relationships>";
}

std::string docx(const std::string& last_paragraph) {
  const std::vector<std::string> paragraphs = {"Quorvane DEMO TEST DATA", "社区绿地巡护协同服务平台",
                                               "全市高校创新实践邀请赛", "项目计划书", last_paragraph};
  std::string doc = kXmlDecl + R"(<w:document xmlns:w="http://schemas.openxmlformats.org/wordprocessingml/2006/main"><w:body>)";
  for (const std::string& p : paragraphs) doc += "<w:p><w:r><w:t>" + p + "</w:t></w:r></w:p>";
  doc += R"(<w:sectPr><w:pgSz w:w="11906" w:h="16838"/>)"
         R"(<w:pgMar w:top="1440" w:right="1440" w:bottom="1440" w:left="1440"/></w:sectPr></w:body></w:document>)";
  return stored_zip({
      {"[Content_Types].xml",
       content_types({{"/word/document.xml",
                       "application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"}})},
      {"_rels/.rels", relationships({{"rId1", "officeDocument", "word/document.xml"}})},
      {"word/document.xml", doc},
  });
}

const std::string kEmptyGroup =
    R"(<p:nvGrpSpPr><p:cNvPr id="1" name=""/><p:cNvGrpSpPr/><p:nvPr/></p:nvGrpSpPr>)"
    R"(<p:grpSpPr><a:xfrm><a:off x="0" y="0"/><a:ext cx="0" cy="0"/><a:chOff x="0" y="0"/><a:chExt cx="0" cy="0"/></a:xfrm></p:grpSpPr>)";

std::string pptx() {
  const std::string ml = "application/vnd.openxmlformats-officedocument.";
  std::string presentation = kXmlDecl + "<p:presentation" + kPresNs + ">" +
                             R"(<p:sldMasterIdLst><p:sldMasterId id="2147483648" r:id="rId1"/></p:sldMasterIdLst>)"
                             R"(<p:sldIdLst><p:sldId id="256" r:id="rId2"/></p:sldIdLst>)"
                             R"(<p:sldSz cx="9144000" cy="5143500" type="screen16x9"/>)"
                             R"(<p:notesSz cx="6858000" cy="9144000"/></p:presentation>)";

  std::string slide = kXmlDecl + "<p:sld" + kPresNs + ">" + R"(<p:cSld name="Quorvane Demo"><p:spTree>)" + kEmptyGroup +
                      R"(<p:sp><p:nvSpPr><p:cNvPr id="2" name="Demo text"/><p:cNvSpPr txBox="1"/><p:nvPr/></p:nvSpPr>)"
                      R"(<p:spPr><a:xfrm><a:off x="550000" y="650000"/><a:ext cx="8000000" cy="3800000"/></a:xfrm>)"
                      R"(<a:prstGeom prst="rect"><a:avLst/></a:prstGeom><a:noFill/></p:spPr>)"
                      R"(<p:txBody><a:bodyPr/><a:lstStyle/>)";
  for (const std::string& line : {std::string("Quorvane DEMO TEST DATA"), std::string("社区绿地巡护协同服务平台"),
                                  std::string("项目答辩汇报")}) {
    slide += R"(<a:p><a:r><a:rPr lang="zh-CN"/><a:t>)" + line + R"(</a:t></a:r><a:endParaRPr lang="zh-CN"/></a:p>)";
  }
  slide += R"(</p:txBody></p:sp></p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sld>)";

  std::string layout = kXmlDecl + "<p:sldLayout" + kPresNs + R"( type="blank" preserve="1">)" +
                       R"(<p:cSld name="Blank"><p:spTree>)" + kEmptyGroup +
                       R"(</p:spTree></p:cSld><p:clrMapOvr><a:masterClrMapping/></p:clrMapOvr></p:sldLayout>)";

  std::string master = kXmlDecl + "<p:sldMaster" + kPresNs + ">" + R"(<p:cSld name="Quorvane Demo Master"><p:spTree>)" +
                       kEmptyGroup + "</p:spTree></p:cSld>" +
                       R"(<p:clrMap bg1="lt1" tx1="dk1" bg2="lt2" tx2="dk2" accent1="accent1" accent2="accent2")"
                       R"( accent3="accent3" accent4="accent4" accent5="accent5" accent6="accent6" hlink="hlink")"
                       R"( folHlink="folHlink"/>)"
                       R"(<p:sldLayoutIdLst><p:sldLayoutId id="2147483649" r:id="rId1"/></p:sldLayoutIdLst>)"
                       R"(<p:txStyles><p:titleStyle/><p:bodyStyle/><p:otherStyle/></p:txStyles></p:sldMaster>)";

  std::string theme = kXmlDecl + R"(<a:theme xmlns:a="http://schemas.openxmlformats.org/drawingml/2006/main" name="Quorvane Demo">)" +
                      R"(<a:themeElements><a:clrScheme name="Demo">)";
  const std::vector<Part> colours = {{"dk1", "000000"},     {"lt1", "FFFFFF"},     {"dk2", "1F2937"},
                                     {"lt2", "F3F4F6"},     {"accent1", "4F46E5"}, {"accent2", "0F766E"},
                                     {"accent3", "D97706"}, {"accent4", "DC2626"}, {"accent5", "7C3AED"},
                                     {"accent6", "0891B2"}, {"hlink", "0000FF"},   {"folHlink", "800080"}};
  for (const auto& [slot, rgb] : colours) theme += "<a:" + slot + "><a:srgbClr val=\"" + rgb + "\"/></a:" + slot + ">";
  theme += "</a:clrScheme>";
  const std::string font = R"(<a:latin typeface="Arial"/><a:ea typeface=""/><a:cs typeface=""/>)";
  theme += R"(<a:fontScheme name="Demo"><a:majorFont>)" + font + "</a:majorFont><a:minorFont>" + font +
           "</a:minorFont></a:fontScheme>";
  auto solid = [](const std::string& scheme) {
    return "<a:solidFill><a:schemeClr val=\"" + scheme + "\"/></a:solidFill>";
  };
  theme += R"(<a:fmtScheme name="Demo"><a:fillStyleLst>)" + solid("accent1") + solid("accent2") + solid("accent3") +
           "</a:fillStyleLst><a:lnStyleLst>";
  for (const char* accent : {"accent1", "accent2", "accent3"}) theme += R"(<a:ln w="6350">)" + solid(accent) + "</a:ln>";
  theme += "</a:lnStyleLst><a:effectStyleLst>";
  for (int i = 0; i < 3; ++i) theme += "<a:effectStyle><a:effectLst/></a:effectStyle>";
  theme += "</a:effectStyleLst><a:bgFillStyleLst>" + solid("lt1") + solid("lt2") + solid("accent1") +
           "</a:bgFillStyleLst></a:fmtScheme></a:themeElements></a:theme>";

  return stored_zip({
      {"[Content_Types].xml",
       content_types({{"/ppt/presentation.xml", ml + "presentationml.presentation.main+xml"},
                      {"/ppt/slides/slide1.xml", ml + "presentationml.slide+xml"},
                      {"/ppt/slideLayouts/slideLayout1.xml", ml + "presentationml.slideLayout+xml"},
                      {"/ppt/slideMasters/slideMaster1.xml", ml + "presentationml.slideMaster+xml"},
                      {"/ppt/theme/theme1.xml", ml + "theme+xml"}})},
      {"_rels/.rels", relationships({{"rId1", "officeDocument", "ppt/presentation.xml"}})},
      {"ppt/presentation.xml", presentation},
      {"ppt/_rels/presentation.xml.rels",
       relationships({{"rId1", "slideMaster", "slideMasters/slideMaster1.xml"}, {"rId2", "slide", "slides/slide1.xml"}})},
      {"ppt/slides/slide1.xml", slide},
      {"ppt/slides/_rels/slide1.xml.rels", relationships({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}})},
      {"ppt/slideLayouts/slideLayout1.xml", layout},
      {"ppt/slideLayouts/_rels/slideLayout1.xml.rels",
       relationships({{"rId1", "slideMaster", "../slideMasters/slideMaster1.xml"}})},
      {"ppt/slideMasters/slideMaster1.xml", master},
      {"ppt/slideMasters/_rels/slideMaster1.xml.rels",
       relationships({{"rId1", "slideLayout", "../slideLayouts/slideLayout1.xml"}, {"rId2", "theme", "../theme/theme1.xml"}})},
      {"ppt/theme/theme1.xml", theme},
  });
}

std::string offset10(std::size_t n) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%010zu", n);
  return buf;
}

// A one-page PDF 1.4 with a classic cross-reference table of exact offsets.
std::string pdf() {
  const std::string stream =
      "BT\n/F1 18 Tf\n50 780 Td\n(Quorvane DEMO TEST DATA) Tj\n0 -30 Td\n/F1 12 Tf\n"
      "(Project plan and presentation fixture.) Tj\n0 -20 Td\n"
      "(This PDF contains selectable text. No OCR required.) Tj\nET";
  const std::vector<std::string> objects = {
      "<< /Type /Catalog /Pages 2 0 R >>",
      "<< /Type /Pages /Kids [3 0 R] /Count 1 >>",
      "<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 4 0 R >> >> /Contents 5 0 R >>",
      "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>",
      "<< /Length " + std::to_string(stream.size()) + " >>\nstream\n" + stream + "\nendstream",
  };
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<std::size_t> offsets;
  for (std::size_t i = 0; i < objects.size(); ++i) {
    offsets.push_back(out.size());
    out += std::to_string(i + 1) + " 0 obj\n" + objects[i] + "\nendobj\n";
  }
  const std::size_t xref = out.size();
  out += "xref\n0 " + std::to_string(objects.size() + 1) + "\n0000000000 65535 f \n";
  for (std::size_t off : offsets) out += offset10(off) + " 00000 n \n";
  out += "trailer\n<< /Size " + std::to_string(objects.size() + 1) + " /Root 1 0 R >>\nstartxref\n" +
         std::to_string(xref) + "\n%%EOF\n";
  return out;
}

std::string json_string(const std::string& s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

std::string marker(const std::vector<std::string>& documents) {
  std::string out = "{\n";
  out += "  \"kind\": \"Quorvane demo fixtures\",\n";
  out += "  \"warning\": \"TEST DATA. Safe to analyze, rename, move and undo in Quorvane.\",\n";
  out += "  \"generatedBy\": " + json_string(kGeneratedBy) + ",\n";
  out += "  \"files\": [\n";
  for (std::size_t i = 0; i < documents.size(); ++i) {
    out += "    " + json_string(documents[i]) + (i + 1 < documents.size() ? ",\n" : "\n");
  }
  out += "  ]\n}";
  return out;
}

void emit_bytes(std::ostream& os, const std::string& symbol, const std::string& bytes) {
  os << "const char " << symbol << "[] = {";
  static const char* hex = "0123456789abcdef";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % 16 == 0) os << "\n   ";
    const auto b = static_cast<unsigned char>(bytes[i]);
    os << " '\\x" << hex[b >> 4] << hex[b & 15] << "',";
  }
  os << "\n};\n";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::cerr << "usage: generate_demo OUTPUT.cc\n";
    return 2;
  }
  std::vector<Part> files = {
      {"项目书.docx", docx("第一版：问题背景与实施计划。")},
      {"项目书修改版.docx", docx("修改版：补充实施路径与项目预算。")},
      {"项目书最终版2.docx", docx("最终版第二次修订：完善项目摘要。")},
      {"答辩ppt.pptx", pptx()},
      {"老师意见.txt", "Quorvane DEMO TEST DATA\n社区绿地巡护协同服务平台\n老师意见：请在项目计划书中补充风险分析。\n"},
      {"README.pdf", pdf()},
  };
  std::vector<std::string> names;
  for (const auto& f : files) names.push_back(f.first);
  files.emplace_back(".quorvane-demo.json", marker(names));

  std::ofstream os(argv[1], std::ios::binary | std::ios::trunc);
  os << "// Generated by " << kGeneratedBy << " at build time. Do not edit.\n"
     << "#include \"commands/demo_files.h\"\n\nnamespace quorvane {\nnamespace {\n\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    emit_bytes(os, "kName" + std::to_string(i), files[i].first);
    emit_bytes(os, "kData" + std::to_string(i), files[i].second);
  }
  os << "\nconst DemoFile kFiles[] = {\n";
  for (std::size_t i = 0; i < files.size(); ++i) {
    os << "    {std::string_view(kName" << i << ", sizeof kName" << i << "), std::string_view(kData" << i
       << ", sizeof kData" << i << ")},\n";
  }
  os << "};\n\n}  // namespace\n\nstd::span<const DemoFile> demo_files() { return kFiles; }\n\n}  // namespace quorvane\n";
  os.close();
  if (!os) {
    std::cerr << "generate_demo: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}

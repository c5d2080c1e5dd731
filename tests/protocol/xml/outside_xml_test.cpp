// ParseOutsideXml against the texts that break TinyXML on its own: deep
// nesting, a character or end marker cut short at the end of the text, and
// the places where TinyXML's reading skips bytes (quoted values, comments,
// CDATA, character references, UTF-8 lead bytes). The depth scan must reach
// at least the depth of the tree TinyXML builds, for every encoding.
#include "protocol/xml/outside_xml.h"

#include <gtest/gtest.h>
#include <tinyxml.h>

#include <string>

namespace {

std::string Nested(int depth, const std::string& inner = "") {
  std::string text;
  for (int i = 0; i < depth; ++i) text += "<a>";
  text += inner;
  for (int i = 0; i < depth; ++i) text += "</a>";
  return text;
}

TEST(OutsideXml, ScanFollowsTinyXmlWhereItSkipsBytes) {
  struct Case {
    const char* name;
    std::string text;
    int depth;  // of the tree TinyXML builds
  } cases[] = {
      {"plain", "<r><a><b/></a><c x='1'>t</c></r>", 3},
      {"declaration and doctype", "<?xml version=\"1.0\"?>\n<!DOCTYPE r>\n<r><a/></r>", 2},
      {"end tags inside quoted values", "<r><a v=\"</a></r>\"><b v='</b>'/></a></r>", 3},
      {"end tags inside a comment", "<r><a><!-- </a></r> --><b/></a></r>", 3},
      {"end tags inside CDATA", "<r><a><![CDATA[</a></r>]]><b/></a></r>", 3},
      {"character reference spanning tags", "<r><a>&#x</a></r>x41;<b/></a></r>", 3},
      {"decimal reference spanning tags", "<r><a>&#</a></r>#65;<b/></a></r>", 3},
      // The lead byte takes "</" with it: the text runs on to "<b/>".
      {"UTF-8 lead byte over an end tag", "<?xml version=\"1.0\"?><r><a>\xe2</a></r><b/></a></r>", 2},
      {"the same byte read byte-wise", "<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><r><a>\xe2</a><b/></r>", 2},
      {"byte-order mark", "\xef\xbb\xbf<r><a>\xe2</a></r><b/></a></r>", 2},
      {"unquoted attribute", "<r><a v=1><b/></a></r>", 3},
      {"stray end tag at the top", "</x><r><a/></r>", 2},
      {"cut UTF-8 after a declaration", "<?xml><r m=\"\xe2", 1},
      {"cut comment", "<r><a><!-- </a>", 2},
      {"cut CDATA", "<r><a><![CDATA[ </a>", 2},
      {"empty", "", 0},
      {"text only", "just text", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TiXmlDocument document;
    ParseOutsideXml(c.text, &document);
    EXPECT_EQ(XmlTreeDepth(document), c.depth);
    EXPECT_EQ(OutsideXmlDepth(c.text), c.depth);
    TiXmlDocument utf8;
    ParseOutsideXml(c.text, &utf8, OutsideXmlEncoding::kUtf8);
    EXPECT_GE(OutsideXmlDepth(c.text, OutsideXmlEncoding::kUtf8), XmlTreeDepth(utf8));
  }
}

TEST(OutsideXml, DeepDocumentsAreRefusedBeforeTinyXmlSeesThem) {
  TiXmlDocument bounded;
  EXPECT_TRUE(ParseOutsideXml(Nested(kOutsideXmlMaxDepth, "x"), &bounded));
  EXPECT_EQ(XmlTreeDepth(bounded), kOutsideXmlMaxDepth);

  // 980 KB of nesting overflowed the stack inside TinyXML.
  for (const std::string& text : {Nested(kOutsideXmlMaxDepth + 1), Nested(980000 / 7)}) {
    TiXmlDocument document;
    EXPECT_FALSE(ParseOutsideXml(text, &document));
    EXPECT_EQ(document.FirstChild(), nullptr);
    EXPECT_FALSE(ParseOutsideXml(text, &document, OutsideXmlEncoding::kUtf8));
  }
  // Nesting hidden from a naive count is still counted.
  std::string hidden;
  for (int i = 0; i < 200; ++i) hidden += "<a v='</a>'><!-- </a> -->";
  TiXmlDocument document;
  EXPECT_FALSE(ParseOutsideXml(hidden, &document));
}

TEST(OutsideXml, TextCutShortIsReadInsideItsBuffer) {
  // Each ends where TinyXML steps over the NUL; under ASan a read past the
  // text's own buffer would stop the test.
  const std::string texts[] = {
      "<?xml><r m=\"\xe2",
      "<?xml version=\"1.0\"?><r>\xf0",
      "<?xml version=\"1.0\"?><r a='\xf4",
      "<r><!-- x -",
      "<r><![CDATA[ x ]",
      std::string("<?xml version=\"1.0\"?><r>") + std::string(1 << 20, 'x') + "\xe2\x82",
  };
  for (const std::string& text : texts) {
    TiXmlDocument document;
    EXPECT_FALSE(ParseOutsideXml(text, &document)) << text.substr(0, 40);
  }
}

}  // namespace

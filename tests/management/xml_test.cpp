/*
 * Checks element_text, which returns the text of the first element with a given local name. It
 * returns nothing when the name is absent or self-closed, or when the document breaks before that
 * element ends. The table covers prefixes, nested text, character references, CDATA, line ends,
 * comments and DOCTYPE internal subsets. The later tests use a realistic reply and very large
 * inputs.
 */
#include "management/xml.hpp"

#include <gtest/gtest.h>

namespace quenlox {
namespace {

// expected is nothing where no text may be returned, and otherwise a string, which may be empty.
struct TextCase {
  const char* reply;
  const char* name;
  std::optional<std::string> expected;
};

TEST(ElementText, Cases) {
  // Matching is on the local name after any prefix and is case-sensitive. Text of child elements
  // is joined in. An empty pair gives "", while a self-closed tag gives nothing and is passed over
  // for a later element.
  const std::optional<std::string> nothing;
  // Unknown, malformed or out-of-range references, including &#0;, surrogates, &#X with an
  // uppercase X and &nbsp;, are dropped from the text, but an & without a closing ; makes the
  // whole result nothing. CR and CRLF become LF, inside CDATA too.
  const TextCase cases[] = {
      {"<a>x</a>", "a", "x"},
      {"<p:a>x</p:a>", "a", "x"},
      {"<p:a>x</p:a>", "p:a", nothing},
      {"<a>x<b>y</b>z</a>", "a", "xy"},
      {"<b>y</b><a>x</a>", "a", "x"},
      {"<r><a></a></r>", "a", ""},
      {"<r><a/></r>", "a", nothing},
      {"<r><a /><a>x</a></r>", "a", "x"},
      {"<A>x</A>", "a", nothing},
      {"<a>1 &lt; 2</a>", "a", "1 < 2"},
      {"<a>&#65;&#x42;</a>", "a", "AB"},
      {"<a>&#X42;</a>", "a", ""},
      {"<a>&#0;</a>", "a", ""},
      {"<a>&nbsp;</a>", "a", ""},
      {"<a>&lt;&gt;&amp;&apos;&quot;</a>", "a", "<>&'\""},
      {"<a>&#xe9;&#x1F600;</a>", "a", "\xC3\xA9\xF0\x9F\x98\x80"},
      {"<a>&#xD800;&#x110000;&#-1;&#+65;&#x;&#;&#6A;&;</a>", "a", ""},
      {"<a>&#99999999999999999999;</a>", "a", ""},
      {"<a><![CDATA[<b>]]></a>", "a", "<b>"},
      {"<a>1\r\n2\r3\n4</a>", "a", "1\n2\n3\n4"},
      {"<a><![CDATA[1\r\n2]]></a>", "a", "1\n2"},
      {"<a>x<!-- c -->y</a>", "a", "xy"},
      {"<a>x</b>", "a", nothing},
      {"<r><b>y</b></r>", "a", nothing},
      {"", "a", nothing},
      {"<a>x", "a", nothing},
      {"<a>x<", "a", nothing},
      {"<a>x &amp y</a>", "a", nothing},
      {"<a>x<!-- open</a>", "a", nothing},
      {"<a>x<![CDATA[open</a>", "a", nothing},
      {"<a>x<!bogus></a>", "a", nothing},
      // Attribute values may hold '>' and '/'; the name is what stands before the first white space.
      {"<a t=\"1>2\" u='/'>x</a>", "a", "x"},
      {"<a\n xsi:type=\"xsd:int\">902</a>", "a", "902"},
      {"<a >x</a >", "a", "x"},
      // A broken document after the end of the element does not matter; before it, it does.
      {"<r><a>x</a><</r>", "a", "x"},
      {"<r><c></d><a>x</a></r>", "a", nothing},
      // White space is kept, nested elements do not end the text early, the first element wins.
      {"<a>  x  </a><a>y</a>", "a", "  x  "},
      {"<?xml version=\"1.0\"?><!-- c --><?pi x?><a>x</a>", "a", "x"},
      // Declared entities are never expanded, and no external entity is fetched.
      {"<!DOCTYPE r [<!ENTITY e \"boom\"><!ENTITY x SYSTEM \"file:///etc/passwd\">]><a>&e;&x;!</a>", "a", "!"},
      {"<!doctype r [<!ENTITY e \"]>\">]><a>y</a>", "a", "y"},
      {"<!DOCTYPE r [<!ENTITY e \"x\"><a>x</a>", "a", nothing},
      // In the internal subset, comments, processing instructions and quoted literals each end only at their own
      // closing mark, whatever brackets, quotes or markup stand inside them.
      {"<!DOCTYPE r [<!-- ] > <sessionManager>evil</sessionManager> -->]><r><sessionManager>good</sessionManager></r>",
       "sessionManager", "good"},
      {"<!DOCTYPE r [<!-- it's -->]><r><a>good</a></r>", "a", "good"},
      {"<!DOCTYPE r [<!-- \"x -->]><r><a>good</a></r>", "a", "good"},
      {"<!DOCTYPE r [<?pi ] > <a>evil</a> ?>]><a>good</a>", "a", "good"},
      {"<!DOCTYPE r [<?pi it's?>]><a>good</a>", "a", "good"},
      {"<!DOCTYPE r [<!ENTITY e \"<!--\"><!ENTITY f '<?'>]><a>good</a>", "a", "good"},
      {"<!DOCTYPE r [<!ATTLIST a b CDATA \"-->]>\">]><a>good</a>", "a", "good"},
      {"<!DOCTYPE r PUBLIC \"-//x//[\" 'y]>' [<!-- c -->]><a>good</a>", "a", "good"},
      {"<!DOCTYPE r SYSTEM \"r.dtd\"><a>good</a>", "a", "good"},
      {"<!DOCTYPE r [<!ENTITY e \"evil\"><!-- c --><?p x?>]><a>&e;</a>", "a", ""},
      {"<!DOCTYPE r [<!-- ]><a>x</a>", "a", nothing},
      {"<!DOCTYPE r [<!-- ]><a>x</a> --", "a", nothing},
      {"<!DOCTYPE r [<?pi ]><a>x</a>", "a", nothing},
      {"<!DOCTYPE r [<!ENTITY e 'x]><a>x</a>", "a", nothing},
      {"<!DOCTYPE r \"]><a>x</a>", "a", nothing},
      {"<!DOCTYPE r [ ]", "a", nothing},
  };
  // The reply and name are printed on failure, since the table has no case names.
  for (const TextCase& c : cases) {
    EXPECT_EQ(element_text(c.reply, c.name), c.expected) << c.reply << " / " << c.name;
  }
}

// Names without a prefix are found inside a namespaced envelope, and a name the reply lacks gives
// nullopt.
TEST(ElementText, RealisticReply) {
  const char* reply =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
      "<soapenv:Envelope xmlns:soapenc=\"http://schemas.xmlsoap.org/soap/encoding/\"\n"
      " xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\"\n"
      " xmlns:xsd=\"http://www.w3.org/2001/XMLSchema\"\n"
      " xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">\n"
      "<soapenv:Body>\n"
      "<RetrieveServiceContentResponse xmlns=\"urn:vim25\"><returnval>"
      "<rootFolder type=\"Folder\">ha-folder-root</rootFolder>"
      "<about><name>VMware ESXi</name></about>"
      "<sessionManager type=\"SessionManager\">ha-sessionmgr</sessionManager>"
      "</returnval></RetrieveServiceContentResponse>\n"
      "</soapenv:Body>\n"
      "</soapenv:Envelope>";
  EXPECT_EQ(element_text(reply, "sessionManager"), "ha-sessionmgr");
  EXPECT_EQ(element_text(reply, "name"), "VMware ESXi");
  EXPECT_EQ(element_text(reply, "faultstring"), std::nullopt);
}

// Deep nesting and long inputs stay linear and need no recursion.
TEST(ElementText, DeepNestingAndLongText) {
  std::string deep;
  // Unclosed <d> tags before the target do not prevent a match; only the target element itself has
  // to close.
  for (int i = 0; i < 200000; ++i) deep += "<d>";
  deep += "<a>x</a>";
  EXPECT_EQ(element_text(deep, "a"), "x");
  std::string many_references = "<a>" ;
  // The 100000 &amp; references decode to exactly as many '&' characters.
  for (int i = 0; i < 100000; ++i) many_references += "&amp;";
  many_references += "</a>";
  EXPECT_EQ(element_text(many_references, "a"), std::string(100000, '&'));
  std::string long_subset = "<!DOCTYPE r [";
  // Each repetition puts ], quotes and comment openers inside comments, processing instructions
  // and a quoted literal, so the subset ends only at the final ]>.
  for (int i = 0; i < 100000; ++i) long_subset += "<!-- ] --><?p ]?>'<!--'";
  EXPECT_EQ(element_text(long_subset + "]><a>x</a>", "a"), "x");
  // Here a trailing unclosed comment runs to the end of the input, so the subset never closes and
  // nothing is found.
  EXPECT_EQ(element_text(long_subset + "<!-- ]><a>x</a>", "a"), std::nullopt);
}

}  // namespace
}  // namespace quenlox

/*
 * Checks the text helpers behind the SOAP client without any network: escape_value and
 * this_element, which build request values; soap_envelope, which wraps a method call; and
 * SoapError::message for each error kind. Every expectation compares exact strings, so any change
 * of escaping or wording shows up here.
 */
#include <cerrno>

#include <gtest/gtest.h>

#include "management/soap.hpp"
#include "transport/thumbprint.hpp"

namespace quenlox {
namespace {

// Only &, <, >, ', " and CR are replaced. Tab, LF, space and UTF-8 bytes pass through unchanged,
// and an empty input gives an empty result.
TEST(EscapeValue, ReplacesTheSixCharacters) {
  EXPECT_EQ(escape_value("a<b&c>'d"), "a&lt;b&amp;c&gt;&apos;d");
  EXPECT_EQ(escape_value("\""), "&quot;");
  EXPECT_EQ(escape_value("\r"), "&#13;");
  EXPECT_EQ(escape_value("\t\n \xC3\xA9 plain"), "\t\n \xC3\xA9 plain");
  EXPECT_EQ(escape_value(""), "");
}

// The type attribute is written as given; only the element's value is escaped.
TEST(ThisElement, TypeUnescapedValueEscaped) {
  EXPECT_EQ(this_element("SessionManager", "m<1"), "<_this type=\"SessionManager\">m&lt;1</_this>");
}

TEST(SoapEnvelope, ExactBytes) {
  // The method element takes urn:vim25 as its default namespace, and the body is inserted
  // unchanged between its tags.
  EXPECT_EQ(soap_envelope("Logout", "<_this type=\"SessionManager\">ha-sessionmgr</_this>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
            "<soapenv:Envelope xmlns:soapenv=\"http://schemas.xmlsoap.org/soap/envelope/\">"
            "<soapenv:Body><Logout xmlns=\"urn:vim25\"><_this type=\"SessionManager\">ha-sessionmgr</_this></Logout>"
            "</soapenv:Body></soapenv:Envelope>");
}

TEST(SoapErrorMessage, Texts) {
  // The failed parse supplies a real thumbprint error message for the sslThumbprint case below.
  auto bad_thumbprint = parse_thumbprint(DigestAlgorithm::Sha1, "sha1", "AB:CD");
  ASSERT_FALSE(bad_thumbprint.has_value());
  struct Case {
    SoapError error;
    const char* text;
  };
  // bad_element always reports against NfcGetVmFiles and quotes the value, escaping an inner quote
  // with a backslash: x" shows as "x\"".
  const Case cases[] = {
      {SoapError::from_tls(TlsError::connect(IoError::from_errno(ECONNREFUSED))),
       "could not connect: Connection refused (os error 111)"},
      {SoapError::from_http("Login", HttpError::closed()),
       "Login: the host closed the connection before the response was complete"},
      {SoapError::from_http("Logout", HttpError::malformed("chunk end")), "Logout: malformed response: chunk end"},
      {SoapError::from_fault("Login", "Cannot complete login due to an incorrect user name or password."),
       "Login: the host answered: Cannot complete login due to an incorrect user name or password."},
      {SoapError::http_status("NfcGetVmFiles", 201), "NfcGetVmFiles: the host answered with HTTP status 201"},
      {SoapError::missing_element("RetrieveServiceContent", "sessionManager"),
       "RetrieveServiceContent: the reply has no sessionManager element"},
      {SoapError::bad_element("port", "x\"", "not a port: invalid digit found in string"),
       "NfcGetVmFiles: the port element holds \"x\\\"\", not a port: invalid digit found in string"},
      {SoapError::bad_element("sslThumbprint", "AB:CD", bad_thumbprint.error().message()),
       "NfcGetVmFiles: the sslThumbprint element holds \"AB:CD\", \"AB:CD\" is not a sha1 thumbprint of 40 hex "
       "digits"},
      {SoapError::no_session_cookie(), "Login: the host set no session cookie"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.error.message(), c.text);
}

}  // namespace
}  // namespace quenlox

#include "apiclientrequesthandler.h"

#include <gtest/gtest.h>
#include <json/reader.h>

#include <sstream>

#include "configfile.h"
#include "proxymanager.h"
#include "stringhelpers.h"
#include "testutil.h"

using namespace Fenlo;
using Handler = ApiClientRequestHandler;

TEST(ApiClientRequestHandler, HashesTheNonceAndSecretIntoTheApplicationHeader) {
    EXPECT_EQ(Handler::ApplicationHeaderValue("APP123456789", "s3cr3t", "abcdefghij"),
              "APP123456789 nonce=\"abcdefghij\", hash=\"" + Sha256Base64("abcdefghij-s3cr3t") + "\"");
}

TEST(ApiClientRequestHandler, SignsFiveLinesWithAnEmptyBodyHashForGet) {
    EXPECT_EQ(Handler::StringToSign("n0nce", HttpMethod::GET, "https://h/api/x", ""),
              "-\nn0nce\nGET\nhttps://h/api/x\n\n");
    EXPECT_EQ(Handler::StringToSign("n0nce", HttpMethod::POST, "https://h/a", "{\"a\":1}"),
              "-\nn0nce\nPOST\nhttps://h/a\n" + Sha256Base64("{\"a\":1}") + "\n");
    EXPECT_EQ(Handler::AuthorizationHeaderValue("AGENT", "n0nce", "c2ln"),
              "Fenlo id=\"AGENT\", ts=\"-\", nonce=\"n0nce\", signature=\"c2ln\"");
}

TEST(ApiClientRequestHandler, SignatureOverTheStringVerifiesWithTheAgentKey) {
    RSA::KeyPair pair;
    RSA::Generate(pair, 1024);
    const std::string text = Handler::StringToSign("abc", HttpMethod::DELETE, "https://h/api/agents/me", "");
    const std::string signature = RSA::Sign(pair, text);
    const RSA::PublicKey key = RSA::ParsePublicKey(RSA::ExportPublicKey(pair));
    EXPECT_TRUE(RSA::Verify(key, text, signature));
    EXPECT_FALSE(RSA::Verify(
        key, Handler::StringToSign("abc", HttpMethod::GET, "https://h/api/agents/me", ""), signature));
}

TEST(ApiClientRequestHandler, CollectsHeadersKeepingTheFirstValueOfAKey) {
    std::map<std::string, std::string> headers;
    for (const char* line :
         {"HTTP/1.1 302 Found", "Date: Tue, 15 Dec 2026 02:10:05 GMT", "Location: /x", "", "HTTP/1.1 200 OK",
          "Date: Tue, 15 Dec 2026 02:10:09 GMT", "Content-Type:  text/plain ", "X-Odd: a: b"}) {
        Handler::CollectHeaderLine(line, headers, 4242);
    }
    EXPECT_EQ(headers.at("_http"), "HTTP/1.1 302 Found");
    EXPECT_EQ(headers.at("_date"), "1797300605");
    EXPECT_EQ(headers.at("_time"), "4242");
    EXPECT_EQ(headers.at("content-type"), "text/plain");
    EXPECT_EQ(headers.at("x-odd"), "a: b");
    EXPECT_EQ(headers.at("?"), "");
    EXPECT_EQ(headers.count("date"), 0u);
}

TEST(ApiClientRequestHandler, KeepsAnUnparsableDateUnderItsOwnKey) {
    std::map<std::string, std::string> headers;
    testing::internal::CaptureStdout();
    Handler::CollectHeaderLine("Date: yesterday", headers, 1);
    const std::string log = testing::internal::GetCapturedStdout();
    EXPECT_EQ(headers.at("date"), "yesterday");
    EXPECT_EQ(headers.count("_date") + headers.count("_time"), 0u);
    EXPECT_NE(log.find("Invalid RFC7321 time string"), std::string::npos);
}

namespace {

ApiResponse Response(uint16_t status, const std::string& body,
                     const std::string& contentType = "application/json") {
    ApiResponse response;
    response.status = status;
    response.contentType = contentType;
    response.body = body;
    response.isJson = contentType.find("application/json") != std::string::npos;
    if (response.isJson) {
        std::istringstream in(body);
        Json::CharReaderBuilder reader;
        std::string errors;
        EXPECT_TRUE(Json::parseFromStream(reader, in, &response.json, &errors)) << body;
    }
    return response;
}

ApiResponseExpectation Expect(uint16_t status, const std::string& contentType = "application/json",
                              const std::string& dataType = "", int minLinks = 0) {
    ApiResponseExpectation expectation(status);
    expectation.contentType = contentType;
    expectation.dataType = dataType;
    expectation.minLinks = minLinks;
    return expectation;
}

}  // namespace

TEST(ApiClientRequestHandler, ChecksTheEnvelopeLinksContentTypeAndStatusInOrder) {
    const std::string ok = R"({"type":"Agent","status":"success","data":{},"links":[1,2,3]})";
    const struct {
        ApiResponse response;
        ApiResponseExpectation expectation;
        std::string message;
    } cases[] = {
        {Response(200, ok), Expect(200), ""},
        {Response(201, ok), Expect(200), "Unexpected status code (got 201, expected 200)"},
        {Response(0, ok), Expect(200), ""},
        {Response(404, ok), Expect(0), ""},
        {Response(200, "", ""), Expect(200, ""), ""},
        {Response(200, "x", "text/plain"), Expect(200, "", "Agent"),
         "Unexpected content type (got text/plain, expected application/json)"},
        {Response(200, "x", "text/plain"), Expect(200),
         "Unexpected content type (got text/plain, expected application/json)"},
        {Response(200, "x", "application/x-openvpn-profile"), Expect(200, "application/x-openvpn-profile"),
         ""},
        {Response(200, ok), Expect(200, "application/json", "", 4),
         "Server did not return enough links (got 3, expected at least 4)"},
        {Response(200, R"({"type":"Discovery"})"), Expect(200, "application/json", "", 4),
         "Server did not return any links"},
        {Response(400, R"({"type":"Error","data":[]})"), Expect(200),
         "Server returned non-success response, but no messages were sent"},
        {Response(400, R"({"type":"Error","data":[{"propertyName":null}]})"), Expect(200),
         "Server returned Error without a message"},
        {Response(200, R"({"type":"Null","status":"failed"})"), Expect(200),
         "Server returned non-success response, but did not include error info"},
        {Response(200, R"({"type":"Agent","status":"failed"})"), Expect(200),
         "Server returned non-success response, but the resulting data was not Error"},
        {Response(200, R"({"type":"Agent","status":null})"), Expect(200),
         "Server returned non-success response, but the resulting data was not Error"},
        {Response(200, R"({"type":"Null","status":null})"), Expect(200),
         "Server returned non-success response, but did not include error info"},
        {Response(200, R"({"type":"Agent","data":{}})"), Expect(200), ""},
    };
    for (const auto& c : cases) {
        try {
            Handler::CheckExpectation(c.response, c.expectation);
            EXPECT_EQ(c.message, "") << c.response.body;
        } catch (const Handler::ApiRequestException& e) {
            EXPECT_EQ(e.what(), c.message) << c.response.body;
            EXPECT_EQ(e.GetStatus(), c.response.status);
        }
    }
}

TEST(ApiClientRequestHandler, TurnsAnErrorEnvelopeIntoItsMessages) {
    const ApiResponse response =
        Response(401, R"({"type":"Error","data":[{"message":"a"},{"message":"b","propertyName":"x"},{}]})");
    try {
        Handler::CheckExpectation(response, Expect(200));
        FAIL() << "no exception";
    } catch (const Handler::ApiRequestException& e) {
        EXPECT_STREQ(e.what(), "a");
        EXPECT_EQ(e.GetMessages(),
                  (std::vector<std::string>{"x: b", "Server returned Error without a message"}));
        EXPECT_EQ(e.GetStatus(), 401);
    }
}

TEST(ApiClientRequestHandler, RefusesRequestsWithoutIdentityOrUrlBeforeSending) {
    FenloTest::TempDir dir;
    auto file = ConfigFile::Create(dir.file("fenlo.conf"));
    auto section = file->GetSection("cirrane.agentapi");
    Handler handler(*section, dir.file("fenlo.ca"), [] { return false; });
    ApiRequest request;
    request.url = "http://127.0.0.1:1/";
    auto messageOf = [&] {
        try {
            handler.SendRequest(request, ApiResponseExpectation(200));
        } catch (const std::exception& e) {
            return std::string(e.what());
        }
        return std::string("sent");
    };
    EXPECT_EQ(messageOf(), "Missing configuration: application public id");
    section->SetValue("application_public_id", "APP123456789");
    EXPECT_EQ(messageOf(), "Missing configuration: application shared secret");
    section->SetValue("application_shared_secret", "secret");
    request.url.clear();
    EXPECT_EQ(messageOf(), "Attempt to send request without url or link name");
    request.url = "http://127.0.0.1:1/";
    request.method = static_cast<HttpMethod>(7);
    request.authorization = static_cast<AuthorizationType>(3);
    EXPECT_EQ(messageOf(), "Authorization type not implemented");
    request.authorization = AuthorizationType::None;
    testing::internal::CaptureStderr();
    EXPECT_EQ(messageOf(), "Request method not implemented");
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "request.method=7\n");
    request.method = HttpMethod::GET;
    request.url = "http://127.0.0.1:1/";
    handler.SetProxyManager(std::make_shared<ProxyManager>(*file->GetSection("cirrane.fenlo.wan_proxy")));
    EXPECT_EQ(messageOf().rfind("HTTP Request Error: curl_easy_perform() failed: ", 0), 0u);
}

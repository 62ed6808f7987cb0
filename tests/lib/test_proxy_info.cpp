// SPDX-License-Identifier: Apache-2.0
#include <gtest/gtest.h>

#include "error_numbers.h"
#include "proxy_info.h"
#include "records_doc.h"

namespace {
int parse_proxy(const std::string& doc, PROXY_INFO& pi) {
    XmlDoc d(doc);
    // Parsing starts after the opening tag, so it has to be consumed first; -1 means the tag was
    // not there.
    if (!d.enter("proxy_info")) return -1;
    return pi.parse(d.xp);
}
}  // namespace

TEST(ProxyInfo, ClearSetsPortsTo80) {
    PROXY_INFO pi;
    EXPECT_FALSE(pi.present);
    EXPECT_EQ(pi.http_server_port, 80);
    EXPECT_EQ(pi.socks_server_port, 80);
    EXPECT_EQ(pi.autodetect_port, 80);
    EXPECT_STREQ(pi.no_proxy, "");
}

TEST(ProxyInfo, ServerNameOnly) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_proxy("<proxy_info><http_server_name>proxy</http_server_name></proxy_info>", pi),
              0);
    EXPECT_TRUE(pi.present);
    EXPECT_FALSE(pi.use_http_proxy);
    // The record started with port 80, yet an absent port element leaves 0: parse resets the ports
    // rather than keep the constructor's values.
    EXPECT_EQ(pi.http_server_port, 0);
    EXPECT_EQ(pi.socks_server_port, 0);
    EXPECT_STREQ(pi.http_server_name, "proxy");
}

// A flag alone doesn't make present true: use_http_proxy is set here, but no server is named. The
// unknown element is skipped without an error.
TEST(ProxyInfo, NoServerIsNotPresent) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_proxy("<proxy_info><use_http_proxy/><other>x</other></proxy_info>", pi), 0);
    EXPECT_FALSE(pi.present);
    EXPECT_TRUE(pi.use_http_proxy);
}

TEST(ProxyInfo, FlagForms) {
    for (const char* form : {"<use_socks_proxy/>", "<use_socks_proxy>1</use_socks_proxy>"}) {
        PROXY_INFO pi;
        ASSERT_EQ(parse_proxy(std::string("<proxy_info>") + form + "</proxy_info>", pi), 0);
        EXPECT_TRUE(pi.use_socks_proxy) << form;
    }
}

TEST(ProxyInfo, CutShortFails) {
    PROXY_INFO pi;
    EXPECT_EQ(parse_proxy("<proxy_info><http_server_name>p</http_server_name>", pi),
              ERR_XML_SYNTAX);
}

TEST(ProxyInfo, OverlongNameIsCut) {
    PROXY_INFO pi;
    std::string name(400, 'h');
    ASSERT_EQ(parse_proxy("<proxy_info><socks_server_name>" + name +
                              "</socks_server_name></proxy_info>",
                          pi),
              0);
    EXPECT_EQ(std::string(pi.socks_server_name), name.substr(0, 255));
}

TEST(ProxyInfo, WriteReadsBack) {
    PROXY_INFO pi;
    ASSERT_EQ(parse_proxy("<proxy_info><use_http_proxy/><use_http_auth/>"
                          "<http_server_name>h&lt;1&gt;</http_server_name>"
                          "<http_server_port>3128</http_server_port>"
                          "<http_user_name>u</http_user_name><http_user_passwd>p&amp;w"
                          "</http_user_passwd><socks_server_name>s</socks_server_name>"
                          "<socks_server_port>1080</socks_server_port>"
                          "<socks5_user_name>su</socks5_user_name>"
                          "<socks5_user_passwd>sp</socks5_user_passwd>"
                          "<no_proxy>a.org,b.org</no_proxy></proxy_info>",
                          pi),
              0);
    std::string text = capture([&](MIOFILE& f) { pi.write(f); });
    PROXY_INFO back;
    ASSERT_EQ(parse_proxy(text, back), 0);
    // Comparing the two texts covers every element that write puts out; the escaped characters
    // show that markup in a name is decoded on reading and encoded again on writing.
    EXPECT_EQ(capture([&](MIOFILE& f) { back.write(f); }), text);
    EXPECT_STREQ(back.http_server_name, "h<1>");
    EXPECT_STREQ(back.http_user_passwd, "p&w");
    EXPECT_EQ(back.http_server_port, 3128);
    EXPECT_EQ(back.socks_server_port, 1080);
    EXPECT_TRUE(back.use_http_auth);
    EXPECT_FALSE(back.use_socks_proxy);
    EXPECT_STREQ(back.no_proxy, "a.org,b.org");
    EXPECT_TRUE(back.present);
}

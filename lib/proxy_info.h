// SPDX-License-Identifier: Apache-2.0
// The volunteer's HTTP and SOCKS proxy settings, passed on in the init data.
#pragma once

class XML_PARSER;
class MIOFILE;

struct PROXY_INFO {
    bool present;                 // set by parse: a server name was given
    bool use_http_proxy;
    bool use_http_auth;
    char http_server_name[256];
    int http_server_port;
    char http_user_name[256];
    char http_user_passwd[256];
    bool use_socks_proxy;
    char socks_server_name[256];
    int socks_server_port;
    char socks5_user_name[256];
    char socks5_user_passwd[256];
    char no_proxy[256];           // hosts reached without the proxy
    bool autodetect_valid;
    int autodetect_protocol;
    char autodetect_server_name[256];
    int autodetect_port;
    bool autodetect_needed;
    bool autodetect_finished;

    PROXY_INFO() { clear(); }
    void clear();
    // Entered after <proxy_info>; reads up to </proxy_info>.
    [[nodiscard]] int parse(XML_PARSER& xp);
    // The <proxy_info> element with every field that parse() reads.
    void write(MIOFILE& f) const;
};

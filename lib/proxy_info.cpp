#include "proxy_info.h"

#include "error_numbers.h"
#include "parse.h"
#include "record_io.h"

void PROXY_INFO::clear() {
    present = false;
    use_http_proxy = false;
    use_http_auth = false;
    http_server_name[0] = 0;
    http_server_port = 80;
    http_user_name[0] = 0;
    http_user_passwd[0] = 0;
    use_socks_proxy = false;
    socks_server_name[0] = 0;
    socks_server_port = 80;
    socks5_user_name[0] = 0;
    socks5_user_passwd[0] = 0;
    no_proxy[0] = 0;
    autodetect_valid = false;
    autodetect_protocol = 0;
    autodetect_server_name[0] = 0;
    autodetect_port = 80;
    autodetect_needed = false;
    autodetect_finished = false;
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    // Everything zero, the ports included: a document without ports has none.
    clear();
    http_server_port = 0;
    socks_server_port = 0;
    autodetect_port = 0;

    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/proxy_info")) {
            present = socks_server_name[0] || http_server_name[0];
            return ORVEX_SUCCESS;
        }
        if (xp.parse_bool("use_http_proxy", use_http_proxy)) continue;
        if (xp.parse_bool("use_socks_proxy", use_socks_proxy)) continue;
        if (xp.parse_bool("use_http_auth", use_http_auth)) continue;
        if (parse_str_cut(xp, "socks_server_name", socks_server_name, sizeof socks_server_name)) {
            continue;
        }
        if (xp.parse_int("socks_server_port", socks_server_port)) continue;
        if (parse_str_cut(xp, "http_server_name", http_server_name, sizeof http_server_name)) {
            continue;
        }
        if (xp.parse_int("http_server_port", http_server_port)) continue;
        if (parse_str_cut(xp, "socks5_user_name", socks5_user_name, sizeof socks5_user_name)) {
            continue;
        }
        if (parse_str_cut(xp, "socks5_user_passwd", socks5_user_passwd,
                          sizeof socks5_user_passwd)) {
            continue;
        }
        if (parse_str_cut(xp, "http_user_name", http_user_name, sizeof http_user_name)) continue;
        if (parse_str_cut(xp, "http_user_passwd", http_user_passwd, sizeof http_user_passwd)) {
            continue;
        }
        if (parse_str_cut(xp, "no_proxy", no_proxy, sizeof no_proxy)) continue;
    }
    return ERR_XML_SYNTAX;
}

void PROXY_INFO::write(MIOFILE& f) const {
    f.printf("<proxy_info>\n");
    xml_write_bool(f, "use_http_proxy", use_http_proxy);
    xml_write_bool(f, "use_socks_proxy", use_socks_proxy);
    xml_write_bool(f, "use_http_auth", use_http_auth);
    xml_write_str(f, "socks_server_name", socks_server_name);
    xml_write_int(f, "socks_server_port", socks_server_port);
    xml_write_str(f, "http_server_name", http_server_name);
    xml_write_int(f, "http_server_port", http_server_port);
    xml_write_str(f, "socks5_user_name", socks5_user_name);
    xml_write_str(f, "socks5_user_passwd", socks5_user_passwd);
    xml_write_str(f, "http_user_name", http_user_name);
    xml_write_str(f, "http_user_passwd", http_user_passwd);
    xml_write_str(f, "no_proxy", no_proxy);
    f.printf("</proxy_info>\n");
}

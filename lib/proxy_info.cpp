// SPDX-License-Identifier: Apache-2.0
#include "proxy_info.h"

#include "error_numbers.h"
#include "parse.h"
#include "record_fields.h"

namespace {

using F = FIELDS_OF<PROXY_INFO>;

// In the order written.
constexpr F::FIELD FIELDS[] = {
    F::field<&PROXY_INFO::use_http_proxy>("use_http_proxy"),
    F::field<&PROXY_INFO::use_socks_proxy>("use_socks_proxy"),
    F::field<&PROXY_INFO::use_http_auth>("use_http_auth"),
    F::field<&PROXY_INFO::socks_server_name>("socks_server_name"),
    F::field<&PROXY_INFO::socks_server_port>("socks_server_port").initial(80),
    F::field<&PROXY_INFO::http_server_name>("http_server_name"),
    F::field<&PROXY_INFO::http_server_port>("http_server_port").initial(80),
    F::field<&PROXY_INFO::socks5_user_name>("socks5_user_name"),
    F::field<&PROXY_INFO::socks5_user_passwd>("socks5_user_passwd"),
    F::field<&PROXY_INFO::http_user_name>("http_user_name"),
    F::field<&PROXY_INFO::http_user_passwd>("http_user_passwd"),
    F::field<&PROXY_INFO::no_proxy>("no_proxy"),
    F::field<&PROXY_INFO::autodetect_valid>("autodetect_valid").not_in_xml(),
    F::field<&PROXY_INFO::autodetect_protocol>("autodetect_protocol").not_in_xml(),
    F::field<&PROXY_INFO::autodetect_server_name>("autodetect_server_name").not_in_xml(),
    F::field<&PROXY_INFO::autodetect_port>("autodetect_port").initial(80).not_in_xml(),
    F::field<&PROXY_INFO::autodetect_needed>("autodetect_needed").not_in_xml(),
    F::field<&PROXY_INFO::autodetect_finished>("autodetect_finished").not_in_xml(),
};

}  // namespace

// Uses the initial values of the table, so the ports become 80 here, unlike in parse().
void PROXY_INFO::clear() {
    present = false;
    clear_fields(FIELDS, *this);
}

int PROXY_INFO::parse(XML_PARSER& xp) {
    // Everything zero, the ports included: a document without ports has none.
    present = false;
    // The empty selection covers every field, so the autodetect members, which are not read from
    // XML, are reset as well.
    clear_fields(FIELDS, *this, {}, CLEAR_TO::ZERO);

    while (!xp.get_item()) {
        if (!xp.item_is_tag) continue;
        if (xp.item_matches("/proxy_info")) {
            // Decided at the closing tag because the server names may come anywhere in the
            // element. If the input ends earlier, present stays false and the fields read so far
            // remain.
            present = socks_server_name[0] || http_server_name[0];
            return ORVEX_SUCCESS;
        }
        (void)parse_field(FIELDS, xp, *this);
    }
    return ERR_XML_SYNTAX;
}

// Does not look at present; a reader works that flag out again from the server names.
void PROXY_INFO::write(MIOFILE& f) const {
    f.printf("<proxy_info>\n");
    write_fields(FIELDS, f, *this);
    f.printf("</proxy_info>\n");
}

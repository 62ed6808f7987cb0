// SPDX-License-Identifier: Apache-2.0
#include <memory>
#include <string>

#include "driver_fakes.h"
#include "floppyio.h"
#include "vmherd.h"

using namespace drivertest;
using std::string;

namespace {

// Sends through a real channel, as the working controller does.
class ChannelVM : public FakeVM {
public:
    std::unique_ptr<FloppyIONS::FloppyIO> floppy;
    int write_floppy(string& data) override {
        if (!job.enable_floppyio || !floppy) return 1;
        (void)floppy->send(data);
        return 0;
    }
};

class FloppyContext : public DriverFixture {
public:
    void SetUp() override {
        DriverFixture::SetUp();
        snprintf(st.aid.user_name, sizeof(st.aid.user_name), "volunteer");
        snprintf(st.aid.authenticator, sizeof(st.aid.authenticator), "key_0123");
        st.aid.userid = 42;
        st.aid.hostid = 7;
        st.aid.user_total_credit = 1234.5;
        st.aid.host_total_credit = 0;
    }
};

TEST_F(FloppyContext, Forms) {
    struct Case {
        const char* label;
        bool floppy, cern;
        const char* user;
        double host_credit;
        bool sends;
        string text;
    } cases[] = {
        {"off", false, true, "volunteer", 0, false, ""},
        {"name=value", true, true, "volunteer", 0, true,
         "ORVEX_USERNAME=volunteer\nORVEX_AUTHENTICATOR=key_0123\nORVEX_USERID=42\n"
         "ORVEX_HOSTID=7\nORVEX_USER_TOTAL_CREDIT=1234.5\nORVEX_HOST_TOTAL_CREDIT=0\n"},
        {"empty user, exact credit", true, true, "", 0.1, true,
         "ORVEX_USERNAME=\nORVEX_AUTHENTICATOR=key_0123\nORVEX_USERID=42\nORVEX_HOSTID=7\n"
         "ORVEX_USER_TOTAL_CREDIT=1234.5\nORVEX_HOST_TOTAL_CREDIT=0.10000000000000001\n"},
        {"init data", true, false, "volunteer", 0, true, "<app_init_data>\n</app_init_data>\n"},
    };
    write_text("init_data.xml", string("<app_init_data>\n</app_init_data>\n\0tail", 39));
    for (const auto& c : cases) {
        FakeVM fake;
        fake.job.enable_floppyio = c.floppy;
        fake.job.enable_cern_dataformat = c.cern;
        snprintf(st.aid.user_name, sizeof(st.aid.user_name), "%s", c.user);
        st.aid.host_total_credit = c.host_credit;
        set_floppy_image(st.aid, fake);
        if (!c.sends) {
            EXPECT_TRUE(fake.floppy_texts.empty()) << c.label;
            continue;
        }
        ASSERT_EQ(fake.floppy_texts.size(), 1u) << c.label;
        EXPECT_EQ(fake.floppy_texts[0], c.text) << c.label;
    }
}

TEST_F(FloppyContext, MissingInitDataSendsEmptyText) {
    vm.job.enable_floppyio = true;
    capture();
    set_floppy_image(st.aid, vm);
    string log = captured();
    ASSERT_EQ(vm.floppy_texts.size(), 1u);
    EXPECT_EQ(vm.floppy_texts[0], "");
    EXPECT_EQ(log, "WARNING: Cannot write init_data.xml to floppy abstration device\n");
}

TEST_F(FloppyContext, LongInitDataArrivesCut) {
    string big(20 * 1024, 'd');
    write_text("init_data.xml", big);
    ChannelVM cvm;
    cvm.job.enable_floppyio = true;
    cvm.floppy = std::make_unique<FloppyIONS::FloppyIO>("vm_floppy_0.img", 0);
    set_floppy_image(st.aid, cvm);
    FloppyIONS::FloppyIO guest("vm_floppy_0.img",
                               FloppyIONS::F_GUEST_SIDE | FloppyIONS::F_NOCREATE |
                                   FloppyIONS::F_NO_RESET);
    string got;
    ASSERT_GE(guest.receive(&got), 0);
    EXPECT_EQ(got, big.substr(0, 14334));
}

}  // namespace

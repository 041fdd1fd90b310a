// The device record's file form: the writer's exact bytes, the strict reader, and the
// protection of the two credentials.
#include <gtest/gtest.h>

#include "common/crypto.h"
#include "helper/record.h"
#include "record_fakes.h"

namespace kf::helper {
namespace {

// Every field differs from its default: the consent flags are mixed, there is one folder, and an
// owner hint is set. A writer or reader that drops or swaps a field therefore shows up here.
Saved sample() {
    Saved s;
    s.device_id = 42;
    s.name = "Front desk";
    s.workspace = "Harbour Bakery";
    s.token = "dG9r";
    s.secret = "c2Vj";
    s.paused = true;
    s.consents = {true, false, true, false, true};
    s.folders = {{"f0123456789", "/home/ana/Documents", "Documents"}};
    // This includes the largest 64-bit unsigned value, to check ids are written and read without
    // loss.
    s.executed = {7, 18446744073709551615ull};
    s.owner_hint = "Ana";
    s.banner_dismissed = false;
    return s;
}

// Expected form: two-space indent, fixed key order, consents as an object of five named flags, and
// no trailing newline.
TEST(RecordWriter, GoldenBytes) {
    const std::string want =
        "{\n"
        "  \"device_id\": 42,\n"
        "  \"name\": \"Front desk\",\n"
        "  \"workspace\": \"Harbour Bakery\",\n"
        "  \"token\": \"dG9r\",\n"
        "  \"secret\": \"c2Vj\",\n"
        "  \"paused\": true,\n"
        "  \"consents\": {\n"
        "    \"fix\": true,\n"
        "    \"tasks\": false,\n"
        "    \"screen\": true,\n"
        "    \"auto\": false,\n"
        "    \"owner_approvals\": true\n"
        "  },\n"
        "  \"folders\": [\n"
        "    {\n"
        "      \"key\": \"f0123456789\",\n"
        "      \"path\": \"/home/ana/Documents\",\n"
        "      \"label\": \"Documents\"\n"
        "    }\n"
        "  ],\n"
        "  \"executed\": [\n"
        "    7,\n"
        "    18446744073709551615\n"
        "  ],\n"
        "  \"owner_hint\": \"Ana\",\n"
        "  \"banner_dismissed\": false\n"
        "}";
    EXPECT_EQ(record_to_text(sample()), want);
}

// Defaults are written inline: empty lists as [] and a missing owner hint as null. The text never
// starts with a UTF-8 byte-order mark.
TEST(RecordWriter, EmptyListsAndNoOwnerHint) {
    Saved s;
    s.device_id = 1;
    std::string text = record_to_text(s);
    EXPECT_NE(text.find("\"folders\": [],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"executed\": [],\n"), std::string::npos) << text;
    EXPECT_NE(text.find("\"owner_hint\": null,\n"), std::string::npos) << text;
    EXPECT_NE(text.back(), '\n');
    EXPECT_EQ(text.rfind("\xEF\xBB\xBF", 0), std::string::npos);
}

// Both a full record and a default record must survive the round trip.
TEST(RecordReader, RoundTrip) {
    auto back = record_from_text(record_to_text(sample()));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, sample());
    Saved plain;
    back = record_from_text(record_to_text(plain));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, plain);
}

// A minimal record with one member replaced (or removed when `value` is empty).
std::string with(const std::string& key, const std::string& value) {
    // The record is re-dumped compactly, so these cases also show the reader does not depend on
    // the writer's spacing. An empty value means "erase the key".
    json j = json::parse(record_to_text(sample()));
    if (value.empty()) j.erase(key);
    else j[key] = json::parse(value);
    return j.dump();
}

// The written record with the device id written as `text`, byte for byte.
std::string id_as(const std::string& text) {
    std::string good = record_to_text(sample());
    // device_id is the first member, so the first "42" is its value. For example, id_as("-1")
    // yields "device_id": -1.
    return good.replace(good.find("42"), 2, text);
}

// `depth` arrays (or objects under the key "a") nested one in the other.
std::string nested(size_t depth, bool objects) {
    // nested(2, false) is [[1]], and nested(2, true) is {"a":{"a":1}}.
    std::string text;
    for (size_t i = 0; i < depth; ++i) text += objects ? "{\"a\":" : "[";
    text += "1";
    for (size_t i = 0; i < depth; ++i) text += objects ? "}" : "]";
    return text;
}

// The sample record with `member` (a key and its value, JSON text) added to the object
// that `where` opens, byte for byte.
std::string adding(const std::string& where, const std::string& member, std::string text = record_to_text(sample())) {
    // This inserts right after the first match of where. The trailing comma is valid because the
    // object already has members after it. The four-space "{" matches the first folder.
    return text.insert(text.find(where) + where.size(), member + ",");
}

struct ReaderCase {
    const char* name;
    std::string text;
    bool loads;
};

TEST(RecordReader, Table) {
    const std::string good = record_to_text(sample());
    // Reader rules: unknown keys are skipped at any depth, and only banner_dismissed, owner_hint
    // and owner_approvals may be missing. Duplicate keys fail, even inside skipped values.
    // device_id must be a plain integer token within 64 bits. Only white space may surround the
    // value. The array form takes 9 to 11 elements.
    const std::vector<ReaderCase> cases = {
        {"as written", good, true},
        {"unknown key", with("extra", "{\"a\":[1,2]}"), true},
        {"no banner_dismissed", with("banner_dismissed", ""), true},
        {"no owner_hint", with("owner_hint", ""), true},
        {"owner_hint null", with("owner_hint", "null"), true},
        {"owner_hint number", with("owner_hint", "5"), false},
        {"no paused", with("paused", ""), false},
        {"no executed", with("executed", ""), false},
        {"no secret", with("secret", ""), false},
        {"no consents", with("consents", ""), false},
        {"consents without owner_approvals",
         with("consents", R"({"fix":true,"tasks":true,"screen":false,"auto":true})"), true},
        {"consents without auto", with("consents", R"({"fix":true,"tasks":true,"screen":false})"), false},
        {"consents as array", with("consents", "[true,false,true,false]"), true},
        {"consents array too long", with("consents", "[true,false,true,false,true,true]"), false},
        {"consents array too short", with("consents", "[true,false,true]"), false},
        {"consents duplicate key",
         R"({"device_id":1,"name":"","workspace":"","token":"","secret":"","paused":false,)"
         R"("consents":{"fix":true,"fix":false,"tasks":true,"screen":true,"auto":true},)"
         R"("folders":[],"executed":[]})",
         false},
        {"folder as array", with("folders", R"([["fabcdef0123","/srv/x","X"]])"), true},
        {"folder missing label", with("folders", R"([{"key":"f1","path":"/x"}])"), false},
        {"executed with negative", with("executed", "[1,-2]"), false},
        {"executed with fraction", with("executed", "[1.5]"), false},
        {"device_id -1", id_as("-1"), false},
        {"device_id -0", id_as("-0"), false},
        {"device_id 1.0", id_as("1.0"), false},
        {"device_id 2^64", id_as("18446744073709551616"), false},
        {"device_id max", id_as("18446744073709551615"), true},
        {"device_id string", id_as("\"42\""), false},
        {"paused as number", with("paused", "1"), false},
        {"duplicate top key", "{\"device_id\":1," + good.substr(1), false},
        {"trailing text", good + "x", false},
        {"second value", good + " {}", false},
        {"trailing white space", " \t\r\n" + good + "\n\r\t ", true},
        {"byte-order mark", "\xEF\xBB\xBF" + good, false},
        {"invalid UTF-8 in a string", std::string(good).replace(good.find("Front desk"), 10, "\xC3\x28"), false},
        {"whole record as array", R"([9,"PC","Biz","dA==","cw==",false,[true,true,true,true,true],[],[3,4]])", true},
        {"array with all fields", R"([9,"PC","Biz","dA==","cw==",false,[true,true,true,true],[],[],"Ana",true])", true},
        {"array too short", R"([9,"PC","Biz","dA==","cw==",false,[true,true,true,true],[]])", false},
        {"array too long", R"([9,"PC","Biz","dA==","cw==",false,[true,true,true,true],[],[],null,true,1])", false},
        {"unknown key, 200 arrays deep", adding("{", "\"extra\":" + nested(200, false)), true},
        {"unknown key, 200 objects deep", adding("{", "\"extra\":" + nested(200, true)), true},
        {"unknown key, 20000 levels deep", adding("{", "\"extra\":" + nested(20000, false)), true},
        {"unknown key in consents, 200 deep", adding("\"consents\": {", "\"later\":" + nested(200, true)), true},
        {"unknown key in a folder, 200 deep", adding("    {", "\"mark\":" + nested(200, false)), true},
        {"repeated key inside an unknown value", adding("{", R"("extra":{"a":1,"a":2})"), false},
        {"not an object", "42", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        // The text is cut to 300 characters, so the 20000-level case does not flood the failure
        // message.
        EXPECT_EQ(record_from_text(c.text).has_value(), c.loads) << c.name << ": " << c.text.substr(0, 300);
    }
}

// Deep unknown values at the top level and inside consents are skipped, and everything else reads
// back equal to sample().
TEST(RecordReader, DeepUnknownValuesAreSkippedAndTheRestReadAsWritten) {
    std::string text = adding("{", "\"extra\":" + nested(200, true));
    text = adding("\"consents\": {", "\"later\":" + nested(200, false), text);
    auto r = record_from_text(text);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, sample());
}

TEST(RecordReader, WhatASharedFolderWasIsKeptAfterItsLabel) {
    Saved s = sample();
    // These are written after the label as real_path, volume and file_id.
    s.folders[0].identity = FolderIdentity{"/srv/ana/Documents", 2049, 18446744073709551615ull};
    const std::string text = record_to_text(s);
    EXPECT_NE(text.find("      \"label\": \"Documents\",\n"
                        "      \"real_path\": \"/srv/ana/Documents\",\n"
                        "      \"volume\": 2049,\n"
                        "      \"file_id\": 18446744073709551615\n"),
              std::string::npos)
        << text;
    auto back = record_from_text(text);
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, s);
    // The three together or none; each of its own type.
    EXPECT_FALSE(record_from_text(with("folders", R"([{"key":"f1","path":"/x","label":"X","volume":1}])")));
    EXPECT_FALSE(record_from_text(
        with("folders", R"([{"key":"f1","path":"/x","label":"X","real_path":"/x","volume":"1","file_id":2}])")));
    EXPECT_TRUE(record_from_text(with("folders", R"([["f1","/x","X","/y",1,2]])")));
}

TEST(RecordReader, OptionalFieldsDefaultsAndArrayForm) {
    // A four-flag consents array leaves owner_approvals false. owner_hint and banner_dismissed
    // take their defaults.
    auto r = record_from_text(R"([9,"PC","Biz","dA==","cw==",true,[true,false,true,false],[["fab","/p","L"]],[3,4]])");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->device_id, 9u);
    EXPECT_TRUE(r->paused);
    EXPECT_EQ(r->consents, (Consents{true, false, true, false, false}));
    EXPECT_EQ(r->folders, (std::vector<Folder>{{"fab", "/p", "L"}}));
    EXPECT_EQ(r->executed, (std::vector<std::uint64_t>{3, 4}));
    EXPECT_FALSE(r->owner_hint);
    EXPECT_FALSE(r->banner_dismissed);
}

TEST(Credentials, ProtectRoundTripAndStoredForm) {
    coretest::Fakes f;
    auto stored = protect_secret(f.app, "tok-\xC3\xA9");
    ASSERT_TRUE(stored);
    // The stored form is the base64 of the protection's blob.
    EXPECT_EQ(base64_decode(*stored), f.protection->protect("tok-\xC3\xA9"));
    EXPECT_EQ(unprotect_secret(f.app, *stored), "tok-\xC3\xA9");
}

TEST(Credentials, Failures) {
    coretest::Fakes f;
    auto stored = *protect_secret(f.app, "secret");
    EXPECT_FALSE(unprotect_secret(f.app, stored.substr(0, stored.size() - 1)));  // padding missing
    EXPECT_FALSE(unprotect_secret(f.app, stored + "\n"));
    EXPECT_FALSE(unprotect_secret(f.app, "QR=="));                       // non-canonical
    // The "PB" prefix gets past the fake, so this refusal comes from the UTF-8 check on the
    // unprotected bytes.
    EXPECT_FALSE(unprotect_secret(f.app, base64_encode("PB\xFF\xFE")));  // not UTF-8 inside
    f.protection->fail_unprotect = true;
    // Even a well-formed stored value fails once unprotect fails.
    EXPECT_FALSE(unprotect_secret(f.app, stored));
    f.protection->fail_protect = true;
    EXPECT_FALSE(protect_secret(f.app, "secret"));
}

TEST(Credentials, DeviceCredentials) {
    coretest::Fakes f;
    // Without a device record there are no credentials. Port 1 is never contacted here.
    Helper h(HttpClient({}), "http://127.0.0.1:1", std::nullopt);
    EXPECT_FALSE(device_credentials(h, f.app));
    Saved s = sample();
    s.token = *protect_secret(f.app, "the-token");
    s.secret = *protect_secret(f.app, "the-secret");
    h.device = s;
    auto c = device_credentials(h, f.app);
    ASSERT_TRUE(c);
    EXPECT_EQ(c->token, "the-token");
    EXPECT_EQ(c->secret, "the-secret");
    // The credentials carry the record they were taken from.
    EXPECT_EQ(c->record, s);
    // A record copied from another user loads, but gives no credentials.
    h.device->secret = base64_encode("someone else's blob");
    // The decoded blob lacks the "PB" prefix, so the fake unprotect refuses it.
    EXPECT_FALSE(device_credentials(h, f.app));
}

}  // namespace
}  // namespace kf::helper

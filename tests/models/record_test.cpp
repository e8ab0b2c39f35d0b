#include "models/record.h"

#include <gtest/gtest.h>

#include "base/duration.h"
#include "models/run_config.h"
#include "models/workflow.h"

namespace orvalo {
namespace {

struct Inner {
  std::string Name;
  int64_t Size = 0;
  static constexpr const char* kName = "Inner";
  static constexpr auto fields() {
    return std::make_tuple(Field(&Inner::Name, "Name", "name"),
                           Field(&Inner::Size, "Size", "size", kAsString));
  }
};

struct Outer {
  std::string Text;
  int32_t Small = 0;
  uint64_t Big = 0;
  bool Flag = false;
  double Ratio = 0;
  Inner In;
  std::vector<std::string> List;
  std::vector<int64_t> NullList;
  std::map<std::string, std::string> Map;
  std::string Omit;
  DateTime When;
  std::string Secret;
  static constexpr const char* kName = "Outer";
  static constexpr auto fields() {
    using C = Outer;
    return std::make_tuple(
        Field(&C::Text, "Text", "text"), Field(&C::Small, "Small", "small"),
        Field(&C::Big, "Big", "big"), Field(&C::Flag, "Flag", "flag"),
        Field(&C::Ratio, "Ratio", "ratio"), Field(&C::In, "In", "in"),
        Field(&C::List, "List", "list"), Field(&C::NullList, "NullList", "nullList", kNullIfEmpty),
        Field(&C::Map, "Map", "map"), Field(&C::Omit, "Omit", "omit", kOmitEmpty),
        Field(&C::When, "When", "when"), Field(&C::Secret, "Secret", "secret", kSecret));
  }
};

TEST(RecordJson, EncodesInDeclaredOrderWithFlags) {
  Outer o;
  o.Text = "a";
  o.In.Size = 12;
  EXPECT_EQ(ToJsonText(o),
            R"({"text":"a","small":0,"big":0,"flag":false,"ratio":0.0,"in":{"name":"","size":"12"},)"
            R"("list":[],"nullList":null,"map":{},"when":"0001-01-01T00:00:00Z","secret":""})");
  o.Omit = "x";
  EXPECT_NE(ToJsonText(o).find(R"("omit":"x")"), std::string::npos);
}

struct DecodeCase {
  const char* json;
  bool ok;
  const char* check;  // substring of the error text, or of the re-encoded value
};

class RecordDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(RecordDecode, Lenient) {
  const auto& c = GetParam();
  auto r = DecodeJson<Outer>(c.json);
  ASSERT_EQ(r.has_value(), c.ok) << c.json << " -> " << (r ? ToJsonText(*r) : r.error().text());
  std::string seen = r ? ToJsonText(*r) : r.error().text();
  EXPECT_NE(seen.find(c.check), std::string::npos) << seen;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RecordDecode,
    ::testing::Values(
        DecodeCase{R"({})", true, R"("text":"")"},
        DecodeCase{R"({"unknown":1,"text":"x"})", true, R"("text":"x")"},
        DecodeCase{R"({"TEXT":"x"})", true, R"("text":"x")"},
        DecodeCase{R"({"TEXT":"upper","text":"exact"})", true, R"("text":"exact")"},
        DecodeCase{R"({"text":null,"in":null,"list":null})", true, R"("text":"")"},
        DecodeCase{R"({"text":1})", false, "cannot unmarshal number into field Outer.text of type string"},
        DecodeCase{R"({"small":1.5})", false, "Outer.small"},
        DecodeCase{R"({"small":2147483648})", false, "of type int32"},
        DecodeCase{R"({"small":-2147483648})", true, R"("small":-2147483648)"},
        DecodeCase{R"({"big":-1})", false, "of type uint64"},
        DecodeCase{R"({"big":18446744073709551615})", true, "18446744073709551615"},
        DecodeCase{R"({"small":"3"})", false, "cannot unmarshal string"},
        DecodeCase{R"({"flag":1})", false, "of type bool"},
        DecodeCase{R"({"ratio":2})", true, R"("ratio":2.0)"},
        DecodeCase{R"({"in":{"size":"77"}})", true, R"("size":"77")"},
        DecodeCase{R"({"in":{"size":77}})", false, "Outer.in.size"},
        DecodeCase{R"({"in":{"name":5}})", false, "Outer.in.name"},
        DecodeCase{R"({"in":[]})", false, "cannot unmarshal array"},
        DecodeCase{R"({"list":["a",2]})", false, "cannot unmarshal number"},
        DecodeCase{R"({"map":{"k":"v"}})", true, R"("map":{"k":"v"})"},
        DecodeCase{R"({"when":"2024-02-29T10:00:00.5+08:00"})", true, "2024-02-29T10:00:00.5+08:00"},
        DecodeCase{R"({"when":"2023-02-29T10:00:00Z"})", false, "RFC 3339"},
        DecodeCase{R"({"when":"2024-01-01 10:00:00"})", false, "RFC 3339"},
        DecodeCase{R"([1])", false, "cannot unmarshal array into field Outer"},
        DecodeCase{R"()", false, "json:"},
        DecodeCase{R"({"text":"a"} x)", false, "json:"},
        DecodeCase{"{\"text\":\"\xff\"}", false, "json:"}));

TEST(RecordDecode, DeepNestingIsRefusedNotCrashed) {
  std::string deep(100000, '[');
  auto r = DecodeJson<Outer>(deep);
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().text().find("nesting"), std::string::npos);
}

TEST(RecordText, NamesValuesAndMasking) {
  CodeConfig c;
  c.ID = 7;
  c.GitUrl = "https://alice:tok3n@git.example/r.git";
  c.GitPassword = "pw";
  c.SshKey = "";
  EXPECT_EQ(TextWithNames(c),
            "{ID:7 CodeRepoName: CodeRepoVis:0 IsPublic:false "
            "GitUrl:https://alice:******@git.example/r.git GitBranch: VerifyMode: GitUserName: "
            "GitPassword:****** SshKey: MountPath:}");
  ResourceConfig r;
  r.Resources = std::vector<ResourcesItem>{{"GPU", "v100", 4, 1}};
  EXPECT_EQ(TextWithNames(r),
            "{ClusterID: Type: Name: TotalCount:0 AvailableCount:0 "
            "Resources:[{Type:GPU Name:v100 AvailableValue:4 Number:1}]}");
  std::map<std::string, std::string> m{{"lr", "0.01"}, {"epochs", "3"}, {"", "b"}};
  EXPECT_EQ(TextValues(m), "map[:b epochs:3 lr:0.01]");
  EXPECT_EQ(TextValues(std::vector<std::string>{"a", "b"}), "[a b]");
  CodeConfig masked = Masked(c);
  EXPECT_EQ(masked.GitPassword, "******");
  EXPECT_EQ(masked.GitUrl, "https://alice:******@git.example/r.git");
}

// A list or map that may be absent keeps "absent" (null) apart from "given empty" ([] / {}).
struct Maybe {
  std::optional<std::vector<std::string>> List;
  std::optional<std::map<std::string, std::string>> Map;
  std::optional<std::vector<std::string>> Needed;
  std::optional<std::vector<std::string>> Omitted;
  static constexpr const char* kName = "Maybe";
  static constexpr auto fields() {
    using C = Maybe;
    return std::make_tuple(Field(&C::List, "List", "list"), Field(&C::Map, "Map", "map"),
                           Field(&C::Needed, "Needed", "needed", kRequired),
                           Field(&C::Omitted, "Omitted", "omitted", kOmitEmpty));
  }
};

TEST(RecordAbsentOrEmpty, DecodeEncodeAndTextTable) {
  struct Case {
    std::string in;
    bool list_present;
    bool map_present;
    std::string out;   // encoded again
    std::string text;  // text form with names
  };
  const std::vector<Case> cases = {
      {R"({})", false, false, R"({"list":null,"map":null,"needed":null})",
       "{List:[] Map:map[] Needed:[] Omitted:[]}"},
      {R"({"list":null,"map":null,"omitted":null})", false, false,
       R"({"list":null,"map":null,"needed":null})", "{List:[] Map:map[] Needed:[] Omitted:[]}"},
      {R"({"list":[],"map":{},"needed":[],"omitted":[]})", true, true,
       R"({"list":[],"map":{},"needed":[]})", "{List:[] Map:map[] Needed:[] Omitted:[]}"},
      {R"({"List":["a","b"],"map":{"k":"v"},"needed":["n"],"omitted":["o"]})", true, true,
       R"({"list":["a","b"],"map":{"k":"v"},"needed":["n"],"omitted":["o"]})",
       "{List:[a b] Map:map[k:v] Needed:[n] Omitted:[o]}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = DecodeJson<Maybe>(c.in);
    ASSERT_TRUE(m.has_value()) << m.error().text();
    EXPECT_EQ(m->List.has_value(), c.list_present);
    EXPECT_EQ(m->Map.has_value(), c.map_present);
    EXPECT_EQ(ToJsonText(*m), c.out);
    EXPECT_EQ(TextWithNames(*m), c.text);
  }
  // A wrong JSON type is still an error.
  auto bad = DecodeJson<Maybe>(R"({"list":{}})");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().text(), "json: cannot unmarshal object into field Maybe.list of type array");
}

TEST(RecordRequired, AbsentAndEmptyListsAndTextsFail) {
  Maybe m;
  Status st = CheckRequiredMembers(m);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().text(),
            "Key: 'Maybe.Needed' Error:Field validation for 'Needed' failed on the 'required' tag");
  m.Needed = std::vector<std::string>{};
  EXPECT_FALSE(CheckRequiredMembers(m).has_value()) << "a given empty list is still empty";
  m.Needed->push_back("x");
  EXPECT_TRUE(CheckRequiredMembers(m).has_value());

  CodeConfig code;  // several required members: one line each, in declared order
  code.ID = 1;
  code.GitBranch = "main";
  Status lines = CheckRequiredMembers(code);
  ASSERT_FALSE(lines.has_value());
  EXPECT_EQ(lines.error().text(),
            "Key: 'CodeConfig.CodeRepoName' Error:Field validation for 'CodeRepoName' failed on "
            "the 'required' tag\n"
            "Key: 'CodeConfig.GitUrl' Error:Field validation for 'GitUrl' failed on the "
            "'required' tag\n"
            "Key: 'CodeConfig.MountPath' Error:Field validation for 'MountPath' failed on the "
            "'required' tag");
}

TEST(RecordPublicHelpers, KeyFoldTypeNamesAndNamedDecoding) {
  EXPECT_TRUE(KeyEqualFold("GitURL", "giturl"));
  EXPECT_FALSE(KeyEqualFold("git_url", "giturl"));
  EXPECT_EQ(JsonTypeName(Json::array()), "array");
  EXPECT_EQ(JsonTypeName(Json(1.5)), "number");
  static_assert(kIsList<std::vector<int>> && !kIsList<std::string>);
  static_assert(kIsStringMap<std::map<std::string, int>> && kIsOptional<std::optional<int>>);
  static_assert(kIsInteger<int32_t> && !kIsInteger<bool>);
  auto args = DecodeJson<std::vector<std::string>>(R"(["a",1])", "run_args");
  ASSERT_FALSE(args.has_value());
  EXPECT_EQ(args.error().text(), "json: cannot unmarshal number into field run_args of type string");
}

TEST(DurationText, FormsOfDurations) {
  using namespace std::chrono;
  struct {
    Duration d;
    const char* want;
  } cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1500), "1.5µs"},
      {milliseconds(500), "500ms"},
      {milliseconds(2500), "2.5s"},
      {milliseconds(65250), "1m5.25s"},
      {minutes(10), "10m0s"},
      {hours(1) + seconds(1), "1h0m1s"},
      {nanoseconds(23500000001), "23.500000001s"},
      {nanoseconds(7), "7ns"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want);
}

}  // namespace
}  // namespace orvalo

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
  r.Resources = {{"GPU", "v100", 4, 1}};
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

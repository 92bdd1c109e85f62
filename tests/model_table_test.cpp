#include "common/model_table.h"

#include <gtest/gtest.h>

#include <string>

#include "test_support.h"

namespace {

TEST(ModelTableTest, FindsExactPairsOnly) {
  struct Case {
    const char* manufacturer;
    const char* model;
    bool found;
    int32_t index;
  };
  const Case cases[] = {
      {"TAVERNO", "TAVERNO quillo Q480", true, 0},
      {"TAVERNO", "TAVERNO quillo Q420", true, 1},
      {"TAVERNO", "TAVERNO quillo Q420e", true, 2},
      {"taverno", "TAVERNO quillo Q420", false, -1},
      {"TAVERNO", "TAVERNO quillo Q420 ", false, -1},
      {"OTHER", "TAVERNO quillo Q480", false, -1},
      {"", "TAVERNO quillo Q480", false, -1},
      {"TAVERNO", "", false, -1},
      {nullptr, "TAVERNO quillo Q480", false, -1},
      {"TAVERNO", nullptr, false, -1},
  };
  for (const Case& c : cases) {
    int32_t index = 99;
    EXPECT_EQ(MyPPDModelIsSupported(c.manufacturer, c.model, &index), c.found) << c.model;
    EXPECT_EQ(index, c.index) << (c.model ? c.model : "null");
  }
  EXPECT_TRUE(MyPPDModelIsSupported("TAVERNO", "TAVERNO quillo Q480", nullptr));
}

TEST(ModelTableTest, ReadsEveryRow) {
  const char* keys[] = {"Q480", "Q420", "Q420e"};
  for (int32_t i = 0; i < 3; ++i) {
    EXPECT_EQ(std::string(MyPPDModelGetJobTicketKey(i)), keys[i]);
    EXPECT_EQ(MyPPDModelGetEncryptionType(i), 1);
    EXPECT_EQ(MyPPDModelGetEncryptionKeyID(i), 55);
    EXPECT_EQ(MyPPDModelGetEncryptionModelID(i), 0);
  }
  EXPECT_EQ(kMyPrinterModels[3].manufacturer, nullptr);
}

}  // namespace

namespace {

TEST(ModelTableTest, BothProgramsExportTheLookupsByName) {
  for (const std::string& program : {helper::test::ServicePath(), helper::test::ClientPath()}) {
    const helper::test::RunResult nm = helper::test::Run("/usr/bin/nm", {"-D", "--defined-only", program});
    ASSERT_EQ(nm.status, 0) << nm.err;
    for (const char* name : {"MyPPDModelIsSupported", "MyPPDModelGetJobTicketKey",
                             "MyPPDModelGetEncryptionType", "MyPPDModelGetEncryptionKeyID",
                             "MyPPDModelGetEncryptionModelID"}) {
      EXPECT_NE(nm.out.find(std::string(" T ") + name + "\n"), std::string::npos) << program << " " << name;
    }
  }
}

}  // namespace

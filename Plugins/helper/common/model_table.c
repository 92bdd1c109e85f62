#include "common/model_table.h"

#include <stddef.h>
#include <string.h>

enum { kModelCount = 3 };

const MyPrinterModel kMyPrinterModels[4] = {
    {"TAVERNO", "TAVERNO quillo Q480", "Q480", 1, 55, 0},
    {"TAVERNO", "TAVERNO quillo Q420", "Q420", 1, 55, 0},
    {"TAVERNO", "TAVERNO quillo Q420e", "Q420e", 1, 55, 0},
    {NULL, NULL, NULL, 0, 0, 0},
};

bool MyPPDModelIsSupported(const char* manufacturer, const char* modelName, int32_t* index) {
  int32_t found = -1;
  if (manufacturer != NULL && modelName != NULL && manufacturer[0] != '\0' && modelName[0] != '\0') {
    for (int32_t i = 0; i < kModelCount; ++i) {
      if (strcmp(manufacturer, kMyPrinterModels[i].manufacturer) == 0 &&
          strcmp(modelName, kMyPrinterModels[i].modelName) == 0) {
        found = i;
        break;
      }
    }
  }
  if (index != NULL) *index = found;
  return found != -1;
}

const char* MyPPDModelGetJobTicketKey(int32_t index) { return kMyPrinterModels[index].jobTicketKey; }
int32_t MyPPDModelGetEncryptionType(int32_t index) { return kMyPrinterModels[index].encryptionType; }
int32_t MyPPDModelGetEncryptionKeyID(int32_t index) { return kMyPrinterModels[index].encryptionKeyID; }
int32_t MyPPDModelGetEncryptionModelID(int32_t index) { return kMyPrinterModels[index].encryptionModelID; }

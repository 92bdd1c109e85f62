/* SPDX-License-Identifier: MIT */
/* The table of supported printer models and its lookups. C linkage, so that a
 * plug-in written in C can call them and they keep their names in the
 * programs' dynamic symbol tables. */
#ifndef HELPER_COMMON_MODEL_TABLE_H
#define HELPER_COMMON_MODEL_TABLE_H

#include <stdbool.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct MyPrinterModel {
  const char* manufacturer;
  const char* modelName;
  const char* jobTicketKey;
  int32_t encryptionType;
  int32_t encryptionKeyID;
  int32_t encryptionModelID;
} MyPrinterModel;

/* Three rows and a closing row of nulls. */
extern const MyPrinterModel kMyPrinterModels[4];

/* True when the pair names a row exactly; stores the row's index, or -1. */
bool MyPPDModelIsSupported(const char* manufacturer, const char* modelName, int32_t* index);
/* The readers do not check the index: pass 0, 1 or 2. */
const char* MyPPDModelGetJobTicketKey(int32_t index);
int32_t MyPPDModelGetEncryptionType(int32_t index);
int32_t MyPPDModelGetEncryptionKeyID(int32_t index);
int32_t MyPPDModelGetEncryptionModelID(int32_t index);

#ifdef __cplusplus
}
#endif

#endif

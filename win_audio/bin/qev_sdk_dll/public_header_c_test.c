/* The public header from C: a program that includes only the header and
 * links libqev_client_sdk.so. With no service running, the library answers as
 * it should: initialisation fails with QEV_SDK_ERR_INIT_FAIL and commands
 * report that the library is not ready. */
#include <qev_client_sdk.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

_Static_assert(sizeof(QevDeviceRecord) == 96, "device record");
_Static_assert(sizeof(QevProfileEntry) == 16, "profile entry");
_Static_assert(sizeof(QevProfileFilter) == 16, "profile filter");
_Static_assert(sizeof(QevDataBlock) == 16, "data block");
_Static_assert(sizeof(QevStatusBlock) == 12, "status block");
_Static_assert(sizeof(QevCommandBlock) == 8, "command block");

static void on_event(uint32_t message_id, const void* body) {
  (void)body;
  printf("event 0x%08x\n", message_id);
}

static void on_message(struct SdkMessage* message) { (void)message; }

int main(void) {
  int failures = 0;
  uint32_t server_version = 0;
  QevSdkIf* sdk = GetQEVdllInterface_C();

  if (sdk == NULL) ++failures;
  if (SdkInit_C(sdk, on_message) != QEV_SDK_ERR_INIT_FAIL) ++failures;
  if (SdkClose_C(sdk) != QEV_SDK_ERR_NONE) ++failures;
  if (QevProfileInitialize(on_event, 5) != QEV_SDK_ERR_INIT_FAIL) ++failures;
  if (QevProfileVersion(1, &server_version) != QEV_SDK_ERR_SDK_NOT_RDY) ++failures;
  if (QevProfileHfpDial("123", 0) != QEV_SDK_ERR_BAD_PARM) ++failures;
  if (QevProfileHfpDial("123", 3) != QEV_SDK_ERR_SDK_NOT_RDY) ++failures;
  if (QevProfileMapDeleteMessage(NULL, 0) != QEV_SDK_ERR_NOT_IMPLEMENTED) ++failures;
  if (QevProfileUninitialize() != QEV_SDK_ERR_SDK_NOT_RDY) ++failures;
  if (strcmp(QevProfileResultName(QEV_SDK_ERR_SDK_NOT_RDY), "QEV_SDK_ERR_SDK_NOT_RDY") != 0)
    ++failures;
  QevProfileExternalTrace(3, "public header C test done");

  printf("%s\n", failures == 0 ? "ok" : "FAILED");
  return failures == 0 ? 0 : 1;
}

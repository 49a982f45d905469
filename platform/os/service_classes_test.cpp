#include "platform/os/service_classes.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "platform/os/guid.h"

namespace plat::service_class {
namespace {

TEST(ServiceClassesTest, NumbersAreTheAssignedOnes) {
  EXPECT_EQ(0x1108, kHeadset);
  EXPECT_EQ(0x110A, kAudioSource);
  EXPECT_EQ(0x110B, kAudioSink);
  EXPECT_EQ(0x110C, kAvRemoteControlTarget);
  EXPECT_EQ(0x110D, kAdvancedAudioDistribution);
  EXPECT_EQ(0x110E, kAvRemoteControl);
  EXPECT_EQ(0x110F, kAvRemoteControlController);
  EXPECT_EQ(0x1112, kHeadsetAudioGateway);
  EXPECT_EQ(0x111E, kHandsFree);
  EXPECT_EQ(0x111F, kHandsFreeAudioGateway);
  EXPECT_EQ(0x1132, kMessageAccessServer);
  EXPECT_EQ(0x1133, kMessageNotificationServer);
  EXPECT_EQ(0x1134, kMessageAccessProfile);
}

TEST(ServiceClassesTest, TextIsTheLowerCaseBracedGuid) {
  // data() gives a bare pointer, so the comparison reads up to the first null: the text must be
  // terminated as well as correct.
  EXPECT_EQ(std::wstring_view(L"{0000111f-0000-1000-8000-00805f9b34fb}"),
            kText<kHandsFreeAudioGateway>.data());
  EXPECT_EQ(std::wstring_view(L"{0000110a-0000-1000-8000-00805f9b34fb}"),
            kText<kAudioSource>.data());
  // The outer parentheses keep the macro from splitting its arguments at the template's comma.
  EXPECT_EQ(std::string_view("{0000110b-0000-1000-8000-00805f9b34fb}"),
            (kText<kAudioSink, char>.data()));
  // Ties the template's text to what Guid formats at run time.
  EXPECT_EQ(Guid::FromShort(kMessageAccessServer).ToString(),
            (kText<kMessageAccessServer, char>.data()));
}

TEST(ServiceClassesTest, EnumeratorIdPrefixesTheText) {
  EXPECT_EQ(std::u16string_view(u"BTHENUM\\{0000111e-0000-1000-8000-00805f9b34fb}"),
            kEnumeratorId<kHandsFree>.data());
  EXPECT_EQ(std::u16string_view(u"BTHENUM\\{0000110c-0000-1000-8000-00805f9b34fb}"),
            kEnumeratorId<kAvRemoteControlTarget>.data());
}

}  // namespace
}  // namespace plat::service_class

#include "common/sdk_msg_ids.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct IdCase {
  uint32_t id;
  uint32_t body_size;
  const char* name;
};

constexpr IdCase kIds[] = {
    {QEV_SDK_CMD_DEBUG, 24, "QEV_SDK_CMD_DEBUG"},
    {QEV_SDK_CMD_GET_VERSION_MSGVER, 4, "QEV_SDK_CMD_GET_VERSION_MSGVER"},
    {QEV_SDK_CMD_GET_DEVICE, 24, "QEV_SDK_CMD_GET_DEVICE"},
    {QEV_SDK_CMD_PRF_INST_LST, 8, "QEV_SDK_CMD_PRF_INST_LST"},
    {QEV_SDK_CMD_PRF_INST_GET, 16, "QEV_SDK_CMD_PRF_INST_GET"},
    {QEV_SDK_CMD_PRF_INST_CMD, 40, "QEV_SDK_CMD_PRF_INST_CMD"},
    {QEV_SDK_CMD_PRF_INST_REL, 16, "QEV_SDK_CMD_PRF_INST_REL"},
    {QEV_SDK_CMD_QEV_CONTROL, 24, "QEV_SDK_CMD_QEV_CONTROL"},
    {QEV_SDK_CMD_ADD_SDP_SVC_RECORD, 12, "QEV_SDK_CMD_ADD_SDP_SVC_RECORD"},
    {QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD, 4, "QEV_SDK_CMD_REMOVE_SDP_SVC_RECORD"},
    {QEV_SDK_CMD_PRF_INST_SET_TIMEOUT, 4, "QEV_SDK_CMD_PRF_INST_SET_TIMEOUT"},
    {QEV_SDK_RSP_DEBUG, 32, "QEV_SDK_RSP_DEBUG"},
    {QEV_SDK_RSP_GET_VERSION, 16, "QEV_SDK_RSP_GET_VERSION"},
    {QEV_SDK_RSP_GET_DEVICE, 24, "QEV_SDK_RSP_GET_DEVICE"},
    {QEV_SDK_RSP_PRF_INST_LST, 24, "QEV_SDK_RSP_PRF_INST_LST"},
    {QEV_SDK_RSP_PRF_INST_GET, 12, "QEV_SDK_RSP_PRF_INST_GET"},
    {QEV_SDK_RSP_PRF_INST_CMD, 40, "QEV_SDK_RSP_PRF_INST_CMD"},
    {QEV_SDK_RSP_PRF_INST_REL, 12, "QEV_SDK_RSP_PRF_INST_REL"},
    {QEV_SDK_RSP_QEV_CONTROL, 32, "QEV_SDK_RSP_QEV_CONTROL"},
    {QEV_SDK_RSP_ADD_SDP_SVC_RECORD, 4, "QEV_SDK_RSP_ADD_SDP_SVC_RECORD"},
    {QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD, 4, "QEV_SDK_RSP_REMOVE_SDP_SVC_RECORD"},
    {QEV_SDK_RSP_PRF_INST_SET_TIMEOUT, 4, "QEV_SDK_RSP_PRF_INST_SET_TIMEOUT"},
    {QEV_SDK_EVT_DEBUG, 24, "QEV_SDK_EVT_DEBUG"},
    {QEV_SDK_EVT_DEV_EVT, 16, "QEV_SDK_EVT_DEV_EVT"},
    {QEV_SDK_EVT_PRF_INST_EVT, 40, "QEV_SDK_EVT_PRF_INST_EVT"},
    {QEV_SDK_EVT_PRF_INST_REL, 16, "QEV_SDK_EVT_PRF_INST_REL"},
};

TEST(SdkMsgIds, EveryIdentifierHasItsSizeFlagAndName) {
  ASSERT_EQ(std::size(kIds), std::size(kSdkMsgIds));
  for (size_t i = 0; i < std::size(kIds); ++i) {
    const IdCase& c = kIds[i];
    SCOPED_TRACE(c.name);
    EXPECT_EQ(kSdkMsgIds[i], c.id);
    EXPECT_TRUE(SdkMsgIdIsValid(c.id));
    EXPECT_EQ(SdkMsgBodySize(c.id), c.body_size);
    uint32_t flag = 7;
    EXPECT_EQ(SdkMsgHeaderFlag(c.id, &flag), QEV_SDK_ERR_NONE);
    EXPECT_EQ(flag, 1u);
    std::string name = "left over";
    SdkMsgIdToString(c.id, name);
    EXPECT_EQ(name, c.name);

    // Ignored bits: still valid and sized, but not named.
    for (uint32_t extra : {0x80000000u, 0x00001000u, 0x08000000u}) {
      EXPECT_TRUE(SdkMsgIdIsValid(c.id | extra));
      EXPECT_EQ(SdkMsgBodySize(c.id | extra), c.body_size);
      EXPECT_EQ(SdkMsgHeaderFlag(c.id | extra, &flag), QEV_SDK_ERR_NONE);
      EXPECT_STREQ(SdkMsgIdName(c.id | extra), "ERROR: Unknown MSG ID");
    }
  }
}

TEST(SdkMsgIds, IdentifiersOutsideTheTables) {
  const uint32_t invalid[] = {
      QEV_SDK_CMD_INVALID, QEV_SDK_RSP_INVALID, QEV_SDK_EVT_INVALID,
      0x1000000Cu,  // command 12
      0x2000000Cu,  // response 12
      0x40000005u,  // event 5
      0x30000001u,  // two class bits
      0x00000001u,  // no class bits
      0x10000FFFu,
  };
  for (uint32_t id : invalid) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(SdkMsgIdIsValid(id));
    EXPECT_EQ(SdkMsgBodySize(id), 0u);
    uint32_t flag = 1;
    EXPECT_EQ(SdkMsgHeaderFlag(id, &flag), QEV_SDK_ERR_UNKNOWN_MSG_ID);
    EXPECT_EQ(flag, 0u);
    std::string name;
    SdkMsgIdToString(id, name);
    EXPECT_EQ(name, "ERROR: Unknown MSG ID");
  }
  EXPECT_EQ(SdkMsgHeaderFlag(QEV_SDK_CMD_DEBUG, nullptr), QEV_SDK_ERR_BAD_PARM);
}

TEST(SdkMsgIds, StatusTexts) {
  const struct {
    uint32_t code;
    const char* text;
  } cases[] = {
      {0, "QEV_SDK_ERR_NONE - Command success"},
      {1, "ERROR: Undefined Error Code"},
      {2, "QEV_SDK_ERR_INIT_FAIL"},
      {5, "QEV_SDK_VER_MISMATCH"},
      {6, "QEV_SDK_INVALID_MSG"},
      {7, "QEV_SDK_ERR_UNKNOWN_MSG_ID"},
      {11, "QEV_SDK_ERR_QUEUE_FULL"},
      {13, "QEV_SDK_ERR_DEV_EXITS"},
      {20, "QEV_SDK_ERR_INVALID_PRF_COMMAND"},
      {21, "ERROR: Undefined Error Code"},
      {0xFFFFFFFFu, "ERROR: Undefined Error Code"},
  };
  for (const auto& c : cases) {
    std::string text = "left over";
    SdkStatusToString(c.code, text);
    EXPECT_EQ(text, c.text) << c.code;
  }
}

TEST(SdkMsgIds, EventTest) {
  EXPECT_TRUE(SdkMsgIdIsEvent(QEV_SDK_EVT_DEBUG));
  EXPECT_TRUE(SdkMsgIdIsEvent(QEV_SDK_EVT_PRF_INST_REL));
  EXPECT_TRUE(SdkMsgIdIsEvent(QEV_SDK_EVT_DEV_EVT | 0x80000000u));
  EXPECT_FALSE(SdkMsgIdIsEvent(QEV_SDK_EVT_INVALID));
  EXPECT_FALSE(SdkMsgIdIsEvent(0x40000005u));
  EXPECT_FALSE(SdkMsgIdIsEvent(QEV_SDK_RSP_DEBUG));
}

}  // namespace

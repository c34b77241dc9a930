// Every record type of the KivEngine namespace.
#pragma once

#include "KivCommonEngine/AssistantEvaluateInfo.h"
#include "KivCommonEngine/ChatMsg.h"
#include "KivCommonEngine/ClusterID.h"
#include "KivCommonEngine/ClusterInfo.h"
#include "KivCommonEngine/ClusterMessageTopInfo.h"
#include "KivCommonEngine/FriendRequestInfo.h"
#include "KivCommonEngine/GroupNoticeInfo.h"
#include "KivCommonEngine/Session.h"
#include "KivCommonEngine/UnknownMsg.h"
#include "KivCommonEngine/UserInfo.h"

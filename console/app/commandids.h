// Command and control ids the program serves; the language pack names its menu items and controls
// with these numbers (ids above 32767 pass through PackCommandId at the toolkit boundary).
#pragma once

#include "console/model/commandids.h"  // the node commands (ID_NODE_PROPERTIES opens the options sheet)

constexpr int ID_SHOW_MAIN_WINDOW = 32782;
constexpr int ID_APP_ABOUT = 57664;
constexpr int ID_APP_EXIT = 57665;

// Resources of the pack used here.
constexpr unsigned kIdsOleInitFailed = 100;
constexpr unsigned kIdsSocketsInitFailed = 104;
constexpr unsigned kIdrMainFrame = 128;  // menu bar, title string and icon
constexpr unsigned kIdsAboutLink1 = 333;
constexpr unsigned kIdsAboutLink2 = 334;
constexpr unsigned kIdsOptionsCaption = 348;
constexpr unsigned kIddAboutBox = 100;
constexpr unsigned kIddLanguagePage = 188;
constexpr unsigned kIddLoggingPage = 189;
constexpr unsigned kIdcHandCursor = 1031;

// About box controls.
constexpr int IDC_ABOUT_PRODUCT = 1025;
constexpr int IDC_ABOUT_COPYRIGHT = 1026;
constexpr int IDC_ABOUT_LINK1 = 1027;
constexpr int IDC_ABOUT_LINK2 = 1028;
constexpr int IDC_ABOUT_ICON = 1030;

// Language page controls.
constexpr int IDC_LANGUAGE_LIST = 1035;
constexpr int IDC_LANGUAGE_CURRENT = 1036;

// Logging page controls.
constexpr int IDC_LOG_ENABLE = 1037;
constexpr int IDC_LOG_TRUNCATE = 1038;
constexpr int IDC_LOG_APPEND = 1039;
constexpr int IDC_LOG_FILENAME = 1040;
constexpr int IDC_LOG_VIEW = 1042;
constexpr int IDC_LOG_LEVEL0 = 1043;  // 1043 to 1046: levels 0 to 3
constexpr int IDC_LOG_LEVEL3 = 1046;
constexpr int IDC_LOG_LABEL_FIRST = 1047;  // 1047 to 1049: the labels of the dependent controls
constexpr int IDC_LOG_LABEL_LAST = 1049;

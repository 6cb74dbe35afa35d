// The program's version texts, shown in the About box.
#pragma once

constexpr const char kProductName[] = "Vantrell";
constexpr const char kProductVersion[] = "2.3.0";
constexpr const char kLegalCopyright[] = "Copyright (C) 2004 Kelvor Brannick Software";

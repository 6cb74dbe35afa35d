#include "console/app/appoptionspage.h"

void CAppOptionsPage::SetModified(bool modified)
{
    m_modified = modified;
    if (m_listener)
        m_listener();
}

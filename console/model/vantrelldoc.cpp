#include "console/model/vantrelldoc.h"

#include "console/options/optionsdocument.h"

CVantrellDoc::~CVantrellDoc() {
    m_computer.Release();
    m_observers.clear();
}

CCountedRef<CComputerNode> CVantrellDoc::GetComputerNode() {
    if (!m_computer) {
        m_computer.Reset(new CComputerNode);
        m_computer->m_pObservers = &m_observers;
    }
    return m_computer;
}

void CVantrellDoc::LoadTree(const COptionsDocument& options) {
    GetComputerNode()->Load(SelectElement(options, "/options/connections"));
}

void CVantrellDoc::OnCloseDocument(COptionsDocument& options) { GetComputerNode()->Save(options.DocumentElement()); }

void CVantrellDoc::RefreshAll() { GetComputerNode()->Refresh(); }

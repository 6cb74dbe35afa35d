// The console's single document: owns the tree model and the set of its observers. It has no file;
// the tree is loaded from and saved into the options document.
#pragma once

#include "console/core/countedref.h"
#include "console/model/computernode.h"
#include "console/model/treenode.h"

class COptionsDocument;

class CVantrellDoc {
public:
    CVantrellDoc() = default;
    ~CVantrellDoc();
    CVantrellDoc(const CVantrellDoc&) = delete;
    CVantrellDoc& operator=(const CVantrellDoc&) = delete;

    // The root node, created on first use with the document's observer set.
    CCountedRef<CComputerNode> GetComputerNode();
    // The view's initial load: the computer node's Load with "/options/connections" (or none).
    void LoadTree(const COptionsDocument& options);
    // Closing: saves the tree below the options document's root element.
    void OnCloseDocument(COptionsDocument& options);
    // ID_VIEW_REFRESH: the computer node's Refresh.
    void RefreshAll();

    CTreeNodeObserverSet m_observers;
    CCountedRef<CComputerNode> m_computer;
};

#include "console/model/treenode.h"

#include "console/core/error.h"
#include "console/model/commandids.h"
#include "console/model/modelframe.h"

bool CTreeNode::IsCommandEnabled(int commandId) const {
    return commandId == ID_VIEW_REFRESH || commandId == ID_NODE_PROPERTIES;
}

void CTreeNode::UpdateImage() {
    // A copy: an observer may change the children while it is told of a change.
    std::vector<CCountedRef<CTreeNode>> children = m_children;
    for (auto& child : children) child->UpdateImage();
}

void CTreeNode::Refresh() {
    std::vector<CCountedRef<CTreeNode>> children = m_children;
    for (auto& child : children) child->Refresh();
}

void CTreeNode::OnProperties() {
    if (CModelFrame* frame = ModelFrame()) frame->ShowOptions();
}

void CTreeNode::NotifyAdded(CTreeNode* node) const {
    if (m_pObservers == nullptr) return;
    for (CTreeNodeObserver* observer : *m_pObservers) observer->OnNodeAdded(node);
}

void CTreeNode::NotifyRemoved(CTreeNode* node) const {
    if (m_pObservers == nullptr) return;
    for (CTreeNodeObserver* observer : *m_pObservers) observer->OnNodeRemoved(node);
}

void CTreeNode::NotifyChanged(CTreeNode* node) const {
    if (m_pObservers == nullptr) return;
    for (CTreeNodeObserver* observer : *m_pObservers) observer->OnNodeChanged(node);
}

void CTreeNode::RemoveChild(CTreeNode* node) {
    for (auto it = m_children.begin(); it != m_children.end(); ++it) {
        if (it->Get() == node) {
            // Keeps the node alive until it has left the vector.
            CCountedRef<CTreeNode> keep = *it;
            m_children.erase(it);
            return;
        }
    }
}

void CTreeNode::AppendChild(const CCountedRef<CTreeNode>& child) {
    child->m_pParent = this;
    child->m_pObservers = m_pObservers;
    m_children.push_back(child);
}

CCountedRef<CTreeNode> CTreeNode::ChildRef(const CTreeNode* node) const {
    for (const auto& child : m_children)
        if (child.Get() == node) return child;
    return CCountedRef<CTreeNode>();
}

void CTreeNode::Announce() {
    m_bAnnounced = true;
    NotifyAdded(this);
}

void CTreeNode::SetImage(int image) {
    if (image == m_nImage) return;
    m_nImage = image;
    if (m_pObservers != nullptr && m_hItem != 0) NotifyChanged(this);
}

void CTreeNode::SaveChildren(pugi::xml_node parent) {
    for (auto& child : m_children) child->Save(parent);
}

void CTreeNode::LoadChild(const CCountedRef<CTreeNode>& child, pugi::xml_node element) {
    AppendChild(child);
    try {
        child->Load(element);
    } catch (CComError* e) {
        CErrorPtr error(e);
        if (child->m_bAnnounced) NotifyRemoved(child.Get());
        RemoveChild(child.Get());
    } catch (CError* e) {
        CErrorPtr error(e);
    }
}

std::string RequireXmlAttribute(pugi::xml_node element, const char* name) {
    pugi::xml_attribute attribute = element.attribute(name);
    if (!attribute) ThrowComError(kErrorFail, std::string("The attribute '") + name + "' is missing.");
    return attribute.value();
}

// The console's tree model: computer, Connections folder, connections, devices, initiators. Every node
// is created on the heap and held through CCountedRef; a node owns its children. The model lives on
// the user-interface thread only and includes no window: the views follow it as CTreeNodeObserver.
#pragma once

#include <set>
#include <string>
#include <vector>

#include <pugixml.hpp>

#include "console/core/countedref.h"

class CTreeNode;
class CNodeMenu;

// A view of the tree. A node is announced only after it was appended to its parent and after its
// parent was announced; its removal is announced before it leaves its parent.
class CTreeNodeObserver {
public:
    virtual ~CTreeNodeObserver() = default;
    virtual void OnNodeAdded(CTreeNode* node) = 0;
    virtual void OnNodeRemoved(CTreeNode* node) = 0;
    virtual void OnNodeChanged(CTreeNode* node) = 0;
};

// Ordered by pointer value; owned by the document.
using CTreeNodeObserverSet = std::set<CTreeNodeObserver*>;

class CTreeNode {
public:
    CTreeNode() = default;
    virtual ~CTreeNode() = default;
    CTreeNode(const CTreeNode&) = delete;
    CTreeNode& operator=(const CTreeNode&) = delete;

    virtual std::string GetName() const = 0;
    virtual std::string GetTypeText() const { return std::string(); }
    virtual std::string GetIdText() const { return std::string(); }
    virtual std::string GetTargetText() const { return std::string(); }
    virtual void OnAdd() {}
    virtual void OnRemove() {}
    // Loads the node's menu resource into menu; nodes without a menu leave it empty.
    virtual void LoadContextMenu(CNodeMenu& menu) { (void)menu; }
    virtual bool IsCommandEnabled(int commandId) const;
    // Builds the node from its options element; a missing attribute throws CComError.
    virtual void Load(pugi::xml_node element) { (void)element; }
    // Writes the node's element below parent, then its children's.
    virtual void Save(pugi::xml_node parent) { SaveChildren(parent); }
    virtual void UpdateImage();
    virtual void Refresh();
    virtual void OnProperties();
    virtual void OnViewLog() {}

    void NotifyAdded(CTreeNode* node) const;
    void NotifyRemoved(CTreeNode* node) const;
    void NotifyChanged(CTreeNode* node) const;
    // Erases the child whose object is node, releasing that reference; does not notify.
    void RemoveChild(CTreeNode* node);
    // Appends child with this node as its parent and this node's observers.
    void AppendChild(const CCountedRef<CTreeNode>& child);
    // The counted reference this node holds to child; empty when node is no child.
    CCountedRef<CTreeNode> ChildRef(const CTreeNode* node) const;
    bool HasChild(const CTreeNode* node) const { return static_cast<bool>(ChildRef(node)); }
    // Tells the observers that this node was added (it must be in its parent's children already).
    void Announce();

    CTreeNodeObserverSet* m_pObservers = nullptr;
    CTreeNode* m_pParent = nullptr;
    std::vector<CCountedRef<CTreeNode>> m_children;
    int m_nImage = -1;
    // The view's item of this node; 0 while the node is not shown.
    unsigned long m_hItem = 0;
    bool m_bAnnounced = false;

protected:
    // Stores image; reports the change when the node is shown.
    void SetImage(int image);
    void SaveChildren(pugi::xml_node parent);
    // Loads child from element and keeps it; a CComError drops it again (announced removal first
    // when it was announced), another CError is dropped and the child stays as far as it was loaded.
    void LoadChild(const CCountedRef<CTreeNode>& child, pugi::xml_node element);
};

class CNamedNode : public CTreeNode {
public:
    explicit CNamedNode(std::string name = std::string()) : m_strName(std::move(name)) {}
    std::string GetName() const override { return m_strName; }
    std::string m_strName;
};

// The attribute's text; a missing attribute throws CComError (E_FAIL) naming it.
std::string RequireXmlAttribute(pugi::xml_node element, const char* name);

#include "discovery.h"

#include "temp_tree.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

using namespace pellmar;
using pellmar::test::TempTree;

namespace {

// The device list as the plug-in keeps it, reduced to what a refresh sees.
struct FakeList : RefreshTarget {
    struct Entry {
        std::string name;
        std::string file;  // empty: no file parameter
        uint32_t header = 0;
        bool present = true;
        bool open = false;
    };
    std::vector<Entry> entries;

    void clearPresent() override
    {
        for (auto& e : entries)
            e.present = false;
    }
    bool hasDeviceWithFile(const std::string& file) override
    {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.file == file; });
    }
    bool hasDeviceNamed(const std::string& name) override
    {
        return std::any_of(entries.begin(), entries.end(), [&](const Entry& e) { return e.name == name; });
    }
    // Puts the new entry at the front, so the order of entries is not the order of discovery;
    // names() sorts for that reason.
    bool addDevice(const std::string& name, uint32_t header, const std::string& file) override
    {
        entries.insert(entries.begin(), Entry{name, file, header, true, false});
        return true;
    }
    void markPresent(const std::function<bool(bool, const char*)>& keep) override
    {
        // As in the plug-in's list, keep is asked only about entries not yet present. An empty
        // file is passed as null, standing for a device without a file parameter.
        for (auto& e : entries)
            if (!e.present)
                e.present = keep(e.open, e.file.empty() ? nullptr : e.file.c_str());
    }
    void dropAbsent() override
    {
        std::erase_if(entries, [](const Entry& e) { return !e.present; });
    }
    std::string fileOf(const std::string& name) const
    {
        for (const auto& e : entries)
            if (e.name == name)
                return e.file;
        // Differs from the file names used here, so a missing device shows up plainly in a failed
        // comparison.
        return "<none>";
    }
    std::vector<std::string> names() const
    {
        std::vector<std::string> n;
        for (const auto& e : entries)
            n.push_back(e.name);
        std::sort(n.begin(), n.end());
        return n;
    }
};

// The log member captures this, so a Fixture must not be copied or moved: the copy would append to
// the errors of the first one.
struct Fixture {
    TempTree tree;
    DiscoverySettings settings;
    std::string errors;
    LogSink log = [this](LogKind kind, const char*, const std::string& text) {
        if (kind == LogKind::Error)
            errors += text;
    };
    Fixture()
    {
        settings.programFolder = tree.folder("bin") + "/";
        // Relative, so it resolves against programFolder and the images are looked for in
        // bin/images of the tree.
        settings.imageFolder = "images/";
        settings.prefix = "Pellmar";
        // All three volume sources lie in the tree, which keeps the disks and mounts of the
        // machine out of the results.
        settings.sysfsRoot = tree.folder("sys");
        settings.devRoot = tree.folder("dev");
        settings.mountInfoPath = tree.write("mountinfo", "");
        tree.folder("bin/images");
    }
    std::string image(const std::string& name, uint64_t size = 1 << 20) { return tree.sized("bin/images/" + name, size); }
};

}  // namespace

TEST(PellmarDiscovery, ImagesGetNumberedNamesOnce)
{
    Fixture f;
    f.image("a.img");
    f.image("b.img");
    f.image("notes.txt");
    // A folder whose name looks like an image; neither it nor notes.txt may become a device.
    f.tree.folder("bin/images/dir.img");
    FakeList list;
    refreshDevices(f.settings, list, f.log);
    EXPECT_EQ(list.names(), (std::vector<std::string>{"Pellmar0", "Pellmar1"}));
    EXPECT_EQ(list.fileOf("Pellmar0"), "a.img");
    EXPECT_EQ(list.fileOf("Pellmar1"), "b.img");
    // A second refresh has to recognize both files by their existing devices and must not number
    // them again.
    refreshDevices(f.settings, list, f.log);
    EXPECT_EQ(list.entries.size(), 2u);
    EXPECT_EQ(list.fileOf("Pellmar0"), "a.img");
}

TEST(PellmarDiscovery, MaskMatchesWithoutRegardToCase)
{
    Fixture f;
    f.image("X.IMG");
    f.image("y.Img");
    FakeList list;
    refreshDevices(f.settings, list, f.log);
    // "X" comes before "y" with or without regard to case, so the expected numbers do not depend
    // on how the names are sorted.
    EXPECT_EQ(list.fileOf("Pellmar0"), "X.IMG");
    EXPECT_EQ(list.fileOf("Pellmar1"), "y.Img");
}

TEST(PellmarDiscovery, DeletedImageDisappearsUnlessOpen)
{
    Fixture f;
    std::string a = f.image("a.img");
    std::string b = f.image("b.img");
    FakeList list;
    refreshDevices(f.settings, list, f.log);
    ASSERT_EQ(list.entries.size(), 2u);
    // Marks only the device of a.img as open; b.img stays closed.
    for (auto& e : list.entries)
        e.open = e.file == "a.img";
    std::filesystem::remove(a);
    std::filesystem::remove(b);
    refreshDevices(f.settings, list, f.log);
    // Both files are gone, but the open device has to survive, as somebody still holds a handle to
    // it.
    EXPECT_EQ(list.names(), std::vector<std::string>{"Pellmar0"});
    // Once closed, nothing protects the device and the next refresh removes it.
    list.entries[0].open = false;
    refreshDevices(f.settings, list, f.log);
    EXPECT_TRUE(list.entries.empty());
}

TEST(PellmarDiscovery, ConfiguredDevicesKeepTheirNamesAndFiles)
{
    Fixture f;
    std::string elsewhere = f.tree.sized("elsewhere/x.img", 1 << 20);
    f.image("a.img");
    f.image("b.img");
    FakeList list;
    list.entries.push_back({"Pellmar0", elsewhere, 0, true, false});  // absolute file, exists
    list.entries.push_back({"Pellmar2", "b.img", 0, true, false});    // a file of the image folder
    list.entries.push_back({"Other", "gone.img", 0, true, false});    // file missing, not open
    refreshDevices(f.settings, list, f.log);
    // Pellmar0 is taken by a file elsewhere, so a.img gets the next free name, Pellmar1. b.img
    // already has a device and is not added again. Other is closed and its file is missing, so it
    // goes.
    EXPECT_EQ(list.names(), (std::vector<std::string>{"Pellmar0", "Pellmar1", "Pellmar2"}));
    EXPECT_EQ(list.fileOf("Pellmar1"), "a.img");
    EXPECT_EQ(list.fileOf("Pellmar2"), "b.img");
}

TEST(PellmarDiscovery, RefusedImageFolderFindsNothing)
{
    Fixture f;
    f.image("a.img");
    f.settings.imageFolderValid = false;
    FakeList list;
    // The image exists in the folder, so the device can only be dropped because its relative name
    // is refused.
    list.entries.push_back({"Pellmar5", "a.img", 0, true, false});
    refreshDevices(f.settings, list, f.log);
    EXPECT_TRUE(list.entries.empty());  // a relative file no longer resolves
}

TEST(PellmarDiscovery, MissingImageFolderAddsNothing)
{
    Fixture f;
    f.settings.imageFolder = "nowhere/";
    FakeList list;
    refreshDevices(f.settings, list, f.log);
    EXPECT_TRUE(list.entries.empty());
}

TEST(PellmarDiscovery, ResolvesLikeDeviceCreation)
{
    DiscoverySettings s;
    s.programFolder = "/opt/v/";
    s.imageFolder = "images/";
    std::string path;
    ASSERT_TRUE(resolveImagePath(s, "a.img", path));
    // Program folder, relative image folder and name are joined in this order; below, an absolute
    // image folder replaces the program folder and an absolute image path replaces both.
    EXPECT_EQ(path, "/opt/v/images/a.img");
    s.imageFolder = "/srv/images/";
    ASSERT_TRUE(resolveImagePath(s, "a.img", path));
    EXPECT_EQ(path, "/srv/images/a.img");
    ASSERT_TRUE(resolveImagePath(s, "/dev/loop3", path));
    EXPECT_EQ(path, "/dev/loop3");
    // 300 characters exceed kMaxPath (259) even before a folder is put in front.
    EXPECT_FALSE(resolveImagePath(s, std::string(300, 'x'), path));
    s.imageFolderValid = false;
    EXPECT_FALSE(resolveImagePath(s, "a.img", path));
    // An absolute path needs no image folder, so a refused one does not matter.
    EXPECT_TRUE(resolveImagePath(s, "/abs.img", path));
}

namespace {

// A fake /sys/class/block entry with its device node.
bool fakeBlock(Fixture& f, const std::string& name, unsigned major, unsigned minor, const std::vector<std::string>& files)
{
    std::string entry = "sys/class/block/" + name;
    f.tree.folder(entry);
    // Same form as in sysfs, for example "8:1" and a newline for major 8, minor 1.
    f.tree.write(entry + "/dev", std::to_string(major) + ":" + std::to_string(minor) + "\n");
    for (const auto& file : files) {
        // Splits at the first '=': "sda1/partition=1\n" writes "1\n" to the file sda1/partition
        // below the entry. A text without '=' makes an empty file.
        size_t eq = file.find('=');
        f.tree.write(entry + "/" + file.substr(0, eq), eq == std::string::npos ? "" : file.substr(eq + 1));
    }
    std::string node = f.settings.devRoot + "/" + name;
    // Creating a block node takes privileges an ordinary user lacks; the false result lets the
    // caller skip the test.
    return mknod(node.c_str(), S_IFBLK | 0600, makedev(major, minor)) == 0;
}

}  // namespace

TEST(PellmarDiscovery, VolumesFromAFakeSysfsTree)
{
    Fixture f;
    bool made = fakeBlock(f, "sda", 8, 0, {"device/type=0\n", "sda1/partition=1\n"}) &&
                fakeBlock(f, "sda1", 8, 1, {"partition=1\n"}) && fakeBlock(f, "sdb", 8, 16, {"device/type=0\n"}) &&
                fakeBlock(f, "loop0", 7, 0, {"loop/backing_file=/srv/x.img\n"}) &&
                fakeBlock(f, "loop1", 7, 1, {}) && fakeBlock(f, "dm-0", 253, 0, {"dm/name=vg-lv\n"}) &&
                fakeBlock(f, "md0", 9, 0, {"md/level=raid1\n"}) && fakeBlock(f, "ram0", 1, 0, {}) &&
                fakeBlock(f, "sr0", 11, 0, {"device/type=5\n", "ro=1\n"}) &&
                fakeBlock(f, "sdd", 8, 48, {"device/type=0\n", "holders/md1="}) &&
                fakeBlock(f, "vda", 254, 0, {"device/type=0\n"});
    if (!made)
        GTEST_SKIP() << "cannot create device nodes here";
    fakeBlock(f, "sdc1", 8, 33, {"partition=1\n"});
    std::filesystem::remove(f.settings.devRoot + "/sdc1");  // node missing
    // A mounted partition and a mounted whole disk (the machine's root disk); sdd is an md member.
    f.tree.write("mountinfo", "22 1 8:1 / /mnt rw,relatime shared:1 - ext4 /dev/sda1 rw\n"
                              "21 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
                              "23 1 0:5 / /proc rw - proc proc rw\n");

    std::string details;
    LogSink log = [&](LogKind kind, const char* operation, const std::string& text) {
        f.log(kind, operation, text);
        if (kind == LogKind::Detail)
            details += text;
    };
    std::vector<FoundVolume> volumes = findVolumes(f.settings, log);
    std::vector<std::string> paths;
    for (const auto& v : volumes)
        paths.push_back(v.devicePath.substr(f.settings.devRoot.size() + 1));
    EXPECT_EQ(paths, (std::vector<std::string>{"dm-0", "loop0", "md0", "sdb"}));
    EXPECT_NE(f.errors.find("Cannot open the volume '" + f.settings.devRoot + "/sr0'.\n"), std::string::npos);
    EXPECT_NE(f.errors.find("Cannot open the volume '" + f.settings.devRoot + "/sdc1'.\n"), std::string::npos);
    // Volumes in use are left out without an error.
    for (const char* name : {"sda1", "vda", "sdd"}) {
        EXPECT_EQ(f.errors.find(f.settings.devRoot + "/" + name), std::string::npos) << name << ": " << f.errors;
        EXPECT_NE(details.find(f.settings.devRoot + "/" + name + "' is "), std::string::npos) << name << ": " << details;
    }
    EXPECT_NE(details.find("The volume '" + f.settings.devRoot + "/vda' is mounted; it is not offered.\n"),
              std::string::npos);
    EXPECT_NE(details.find("The volume '" + f.settings.devRoot + "/sdd' is held by 'md1'; it is not offered.\n"),
              std::string::npos);

    FakeList list;
    f.image("a.img");
    refreshDevices(f.settings, list, f.log);
    EXPECT_EQ(list.fileOf("Pellmar0"), "a.img");
    ASSERT_EQ(list.entries.size(), 5u);
    for (const auto& e : list.entries) {
        if (e.file != "a.img") {
            EXPECT_EQ(e.header, 65536u) << e.file;
        }
    }
    refreshDevices(f.settings, list, f.log);
    EXPECT_EQ(list.entries.size(), 5u);
    // Without volume discovery a volume device stays while its node exists.
    f.settings.volumes = false;
    std::filesystem::remove(f.settings.devRoot + "/dm-0");
    refreshDevices(f.settings, list, f.log);
    EXPECT_EQ(list.entries.size(), 4u);
    EXPECT_FALSE(list.hasDeviceWithFile(f.settings.devRoot + "/dm-0"));
}

TEST(PellmarDiscovery, LoopDeviceOfTheTestIsARawVolume)
{
    TempTree tree;
    std::string backing = tree.sized("loop.img", 4 << 20);
    std::string command = "losetup -f --show '" + backing + "' 2>/dev/null";
    FILE* p = popen(command.c_str(), "r");
    char line[256] = {};
    bool ok = p && std::fgets(line, sizeof line, p) != nullptr;
    if (p)
        pclose(p);
    std::string device = line;
    if (!ok || device.rfind("/dev/loop", 0) != 0)
        GTEST_SKIP() << "cannot create a loop device here";
    device.erase(device.find_last_not_of("\n") + 1);
    DiscoverySettings s;  // the machine's own roots: discovery only reads them
    std::vector<FoundVolume> volumes = findVolumes(s, [](LogKind, const char*, const std::string&) {});
    std::system(("losetup -d " + device).c_str());
    auto it = std::find_if(volumes.begin(), volumes.end(), [&](const FoundVolume& v) { return v.devicePath == device; });
    EXPECT_NE(it, volumes.end()) << device;
}

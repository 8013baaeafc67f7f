// make-sample-kdbx OUT.kdbx [--password P] [--key-file FILE]: writes a small demo
// KeePass 2 database (KDBX 4, AES-256, Argon2id, gzip; password "demo") with groups,
// a "Backup" group, custom and protected fields, entry tags, a field reference,
// two attachments on one entry, history, non-ASCII text and a recycle bin.

#include "KdbxWriter.h"

#include <cstdio>
#include <cstring>
#include <string>

// Parses the command line, builds a small demo database in memory and writes it as a KDBX 4 file
// through kdbxwriter::writeFile. The tree is a root holding Internet (with Banking nested inside
// it), eMail, Backup and a recycle bin. Fixed UUIDs from uuidOf mean every run names the same
// groups and the referenced entry. Only the key derivation is changed from the Options defaults,
// to Argon2id. The exit status is 2 for bad usage, 1 when the key file cannot be read or the
// output cannot be written, and 0 otherwise.
int main(int argc, char** argv) {
    std::string out;
    std::string password = "demo";
    std::string keyFilePath;
    // An option takes its value only when a next argument exists, so a trailing "--password" falls
    // through to the usage branch.
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            password = argv[++i];
        } else if (std::strcmp(argv[i], "--key-file") == 0 && i + 1 < argc) {
            keyFilePath = argv[++i];
        } else if (out.empty() && argv[i][0] != '-') {
            out = argv[i];
        } else {
            out.clear();
            break;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: make-sample-kdbx OUT.kdbx [--password P] [--key-file FILE]\n");
        return 2;
    }

    using kdbxwriter::entry;
    kdbxwriter::Database db;
    db.name = "Family";
    db.root.name = "Family";
    db.root.uuid = kdbxwriter::uuidOf(1);

    kdbxwriter::Group internet("Internet", kdbxwriter::uuidOf(2));
    auto shop = entry("Web shop", "alice", "s3cret!", "https://shop.example.com", "Customer no. 4711");
    shop.uuid = kdbxwriter::uuidOf(100);
    // set returns the entry, so calls chain; the PIN goes in as a protected field.
    shop.set("Customer number", "4711").set("PIN", "8642", true);
    shop.tags = "shopping;family";
    // oldShop keeps an all-zero UUID, which the writer replaces with a random one.
    auto oldShop = entry("Web shop", "alice", "old-password", "https://shop.example.com");
    shop.history.push_back(oldShop);
    internet.entries.push_back(shop);
    auto router = entry("Router", "admin", "admin", "http://192.168.1.1", "Config backup and photo attached");
    router.attachments.emplace_back("router-config.txt", "hostname=router\nwifi=on\n");
    std::string photo;
    // Because 37 is odd, every 256 consecutive i give all 256 byte values, e.g. i=7 gives 259 &
    // 0xFF = 3.
    for (int i = 0; i < 3000; ++i) {
        photo.push_back(static_cast<char>((i * 37) & 0xFF));
    }
    router.attachments.emplace_back("label.jpg", photo);
    internet.entries.push_back(router);
    // The same login as the shop, through references.
    internet.entries.push_back(
        entry("Shop app", kdbxwriter::ref('U', shop.uuid), kdbxwriter::ref('P', shop.uuid), "app://shop"));

    kdbxwriter::Group mail("eMail", kdbxwriter::uuidOf(3));
    mail.entries.push_back(entry("Mail", "alice@example.com", "m@ilpass", "https://mail.example.com"));
    mail.entries.push_back(entry("Mail", "bob@example.com", "other", "https://mail2.example.com", "Second mailbox"));

    kdbxwriter::Group bank("Banking", kdbxwriter::uuidOf(4));
    auto zurich =
        entry("Bank – Zürich", "müller", "Grüezi€42", "https://bank.example.ch", "Non-ASCII: äöü ß € 日本語 😀");
    zurich.set("IBAN", "CH93 0076 2011 6238 5295 7").set("Recovery code", "ZX-81-C64", true);
    bank.entries.push_back(zurich);
    // The Banking group is pushed as a copy, and internet is copied into the root later, so this
    // must happen before the groups are assigned to db.root.
    internet.groups.push_back(bank);

    kdbxwriter::Group backup("Backup", kdbxwriter::uuidOf(5));
    backup.entries.push_back(entry("Web shop", "alice", "older-password", "https://shop.example.com", "Old copy"));

    kdbxwriter::Group bin("Recycle Bin", kdbxwriter::uuidOf(6));
    bin.icon = 43;
    bin.entries.push_back(entry("Old forum", "alice", "forum123", "https://forum.example.org"));
    // This only names the bin by UUID; the group itself still has to be placed in the tree.
    db.recycleBin = bin.uuid;

    // The groups are copied here, so later edits to internet, mail, backup or bin would not reach
    // db.
    db.root.groups = {internet, mail, backup, bin};

    kdbxwriter::Options options;
    options.kdf = kdbxwriter::Kdf::Argon2id;
    // argonMemory is in bytes as stored: 8 MiB.
    options.argonMemory = 8 * 1024 * 1024;
    options.argonIterations = 2;
    options.argonLanes = 2;
    options.password = password;
    if (!keyFilePath.empty()) {
        options.keyFile = kdbxwriter::readFile(keyFilePath);
        if (!options.keyFile) {
            std::fprintf(stderr, "make-sample-kdbx: cannot read %s\n", keyFilePath.c_str());
            return 1;
        }
        // With a key file, an empty --password gives a key-file-only database; without a key file
        // the password is always used, even "demo" by default.
        options.hasPassword = !password.empty();
    }
    if (!kdbxwriter::writeFile(out, db, options)) {
        std::fprintf(stderr, "make-sample-kdbx: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

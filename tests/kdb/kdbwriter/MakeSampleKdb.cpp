// make-sample-kdb OUT.kdb [--password P]: writes a small demo database with
// groups (one named "Backup"), a few accounts, attachments, non-ASCII text and
// two entries with the same title.

#include "KdbWriter.h"

#include <cstdio>
#include <cstring>
#include <string>

// Exits with 2 on bad arguments, 1 when the file cannot be written, and 0 on success.
int main(int argc, char** argv) {
    std::string out;
    std::string password = "demo";
    for (int i = 1; i < argc; ++i) {
        // "--password" takes the next argument as its value. As the last argument it has no value,
        // so it falls to the final branch and the usage message is printed.
        if (std::strcmp(argv[i], "--password") == 0 && i + 1 < argc) {
            password = argv[++i];
        } else if (out.empty() && argv[i][0] != '-') {
            out = argv[i];
        } else {
            out.clear();
            break;
        }
    }
    if (out.empty()) {
        std::fprintf(stderr, "usage: make-sample-kdb OUT.kdb [--password P]\n");
        return 2;
    }

    kdbwriter::Database db;
    // Group fields are id, name, level and image, in that order. Only "Banking" has level 1.
    db.groups = {{1, "Internet", 0, 1}, {2, "eMail", 0, 19}, {3, "Banking", 1, 37}, {4, "Backup", 0, 4}};
    auto entry = [](uint32_t group, std::string title, std::string url, std::string user, std::string pw,
                    std::string notes) {
        kdbwriter::Entry e;
        e.groupId = group;
        e.title = std::move(title);
        e.url = std::move(url);
        e.username = std::move(user);
        e.password = std::move(pw);
        e.notes = std::move(notes);
        return e;
    };
    db.entries.push_back(entry(1, "Web shop", "https://shop.example.com", "alice", "s3cret!", "Customer no. 4711"));
    db.entries.push_back(entry(2, "Mail", "https://mail.example.com", "alice@example.com", "m@ilpass", ""));
    // This entry repeats the title of the one before it in the same group, giving the two entries
    // with the same title.
    db.entries.push_back(entry(2, "Mail", "https://mail2.example.com", "bob@example.com", "other", "Second mailbox"));
    db.entries.push_back(
        entry(3, "Bank – Zürich", "https://bank.example.ch", "müller", "Grüezi€42", "Non-ASCII: äöü ß € 日本語 😀"));
    auto withFile = entry(1, "Router", "http://192.168.1.1", "admin", "admin", "Config backup attached");
    withFile.attachmentName = "router-config.txt";
    withFile.attachmentData = "hostname=router\nwifi=on\n";
    db.entries.push_back(withFile);
    auto binary = entry(3, "Certificate", "", "", "", "Binary attachment");
    binary.attachmentName = "cert.der";
    // Writes 300 bytes: i % 256 runs through every byte value 0 to 255, then 0 to 43 again.
    for (int i = 0; i < 300; ++i) {
        binary.attachmentData.push_back(static_cast<char>(i % 256));
    }
    db.entries.push_back(binary);
    // Same title, URL and user as the first entry, but placed in group 4 ("Backup").
    db.entries.push_back(entry(4, "Web shop", "https://shop.example.com", "alice", "old-password", "Old copy"));
    // A meta-stream entry, which readers hide, holding 40 zero bytes.
    db.entries.push_back(kdbwriter::metaStream(1, "Simple UI State", std::string(40, '\0')));

    kdbwriter::Options options;
    options.password = password;
    // Raises the key-transformation rounds from the default of 10.
    options.rounds = 6000;
    if (!kdbwriter::writeFile(out, db, options)) {
        std::fprintf(stderr, "make-sample-kdb: cannot write %s\n", out.c_str());
        return 1;
    }
    return 0;
}

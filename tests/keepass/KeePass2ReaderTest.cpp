// KeePass 2 databases through the reader: every shared sample file that must
// open gives exactly its expected accounts, every one that must be refused is
// refused with its own status, and no sample file is left out of the table.
#include "KeePassTestSupport.h"

#include "keepass/KeeDb.h"
#include "keepass/KeePassLib.h"
#include "keepass/LibStatus.h"

#include <QDirIterator>
#include <QFile>
#include <QJsonDocument>
#include <QSet>

#include <gtest/gtest.h>

using namespace keepass;
using namespace keepass::test;

namespace {

const QString libPath = QStringLiteral(KEEPASSLIBC32_PATH);

QString keyFileOf(const KdbxFixture& f) {
    return *f.keyFile ? kdbxFixturePath(f.keyFile) : QString();
}

std::string sortedLines(const QSet<QString>& set) {
    QStringList list(set.begin(), set.end());
    list.sort();
    return list.join(u'\n').toStdString();
}

} // namespace

class KdbxSampleDatabase : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxSampleDatabase, GivesTheExpectedAccounts) {
    const KdbxFixture& f = GetParam();
    QFile expectedFile(kdbxExpectedPath(f.file));
    ASSERT_TRUE(expectedFile.open(QIODevice::ReadOnly)) << expectedFile.fileName().toStdString();
    const QJsonArray expected = QJsonDocument::fromJson(expectedFile.readAll()).array();

    const LoadResult loaded =
        LoadKeePassDb(libPath, QString::fromUtf8(f.password), kdbxFixturePath(f.file), keyFileOf(f));
    ASSERT_TRUE(loaded.ok()) << loaded.error().text.toStdString();
    const AccountList& accounts = loaded.value().accounts;

    const QJsonArray actual = accountsToJson(accounts);
    ASSERT_EQ(actual.size(), expected.size());
    for (qsizetype i = 0; i < actual.size(); ++i)
        EXPECT_EQ(QJsonDocument(actual[i].toObject()).toJson().toStdString(),
                  QJsonDocument(expected[i].toObject()).toJson().toStdString())
            << "account " << i;

    // Every account names its entry by a UUID of its own.
    QSet<QByteArray> uuids;
    for (const auto& account : accounts) {
        EXPECT_EQ(account->Uuid().size(), 16) << account->Title().toStdString();
        uuids.insert(account->Uuid());
    }
    EXPECT_EQ(uuids.size(), static_cast<qsizetype>(accounts.size()));
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KdbxSampleDatabase, ::testing::ValuesIn(kdbxFixturesThatOpen()),
                         KdbxFixtureTestName());

class KdbxRefusedDatabase : public ::testing::TestWithParam<KdbxFixture> {};

TEST_P(KdbxRefusedDatabase, IsRefusedWithItsStatus) {
    const KdbxFixture& f = GetParam();
    const LoadResult loaded =
        LoadKeePassDb(libPath, QString::fromUtf8(f.password), kdbxFixturePath(f.file), keyFileOf(f));
    ASSERT_FALSE(loaded.ok()) << "opened";
    const LoadError& e = loaded.error();
    EXPECT_FALSE(e.libraryFailed()) << e.text.toStdString();
    EXPECT_EQ(e.status, f.refuse) << e.text.toStdString();
    // The second line says why, in words of its own for this status.
    const QStringList lines = e.text.split(u'\n');
    ASSERT_EQ(lines.size(), 2) << e.text.toStdString();
    EXPECT_EQ(lines[1], StatusReason(f.refuse));
    EXPECT_NE(lines[1], StatusReason(-1)) << "status " << f.refuse << " has no reason";
}

INSTANTIATE_TEST_SUITE_P(Fixtures, KdbxRefusedDatabase, ::testing::ValuesIn(kdbxFixturesRefused()),
                         KdbxFixtureTestName());

// A sample file added to the shared folder without a row here would go untested.
TEST(KdbxSampleTable, CoversEveryFileAndEveryExpectedList) {
    QSet<QString> inTable;
    QSet<QString> expectedInTable;
    for (const KdbxFixture& f : kdbxFixtures()) {
        inTable.insert(QString::fromUtf8(f.file));
        if (f.refuse == 0)
            expectedInTable.insert(QFileInfo(kdbxExpectedPath(f.file)).fileName());
    }
    QSet<QString> onDisk;
    QDirIterator files(kdbxFixturesDir(), {QStringLiteral("*.kdbx")}, QDir::Files, QDirIterator::Subdirectories);
    while (files.hasNext())
        onDisk.insert(QDir(kdbxFixturesDir()).relativeFilePath(files.next()));
    EXPECT_FALSE(onDisk.isEmpty());
    EXPECT_EQ(sortedLines(onDisk), sortedLines(inTable));
    QSet<QString> expectedOnDisk;
    QDirIterator lists(kdbxFixturesDir() + QStringLiteral("/expected"), {QStringLiteral("*.accounts.json")},
                       QDir::Files);
    while (lists.hasNext())
        expectedOnDisk.insert(QFileInfo(lists.next()).fileName());
    EXPECT_EQ(sortedLines(expectedOnDisk), sortedLines(expectedInTable));
}

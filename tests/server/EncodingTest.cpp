// The texts the client puts on the wire and reads back, without a server.

#include "server/FormEncoding.h"
#include "server/JsonText.h"
#include "server/RecordUpload.h"
#include "server/Vlt.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <utility>

using namespace vlt;
using namespace vlt::detail;

namespace {

// u builds a QString from a zero-terminated UTF-16 literal; cases with an embedded NUL pass an
// explicit length to QString::fromUtf16 instead.
QString u(const char16_t* text) {
    return QString::fromUtf16(text);
}

TEST(NormalizeUrl, SchemeAndSlash) {
    struct Case {
        const char* in;
        const char* pure;
        const char* base;
    } cases[] = {
        // Without a scheme an address is taken as https.
        {"vault.example.org", "vault.example.org/", "https://vault.example.org/"},
        {"vault.example.org/", "vault.example.org/", "https://vault.example.org/"},
        {"127.0.0.1:8443", "127.0.0.1:8443/", "https://127.0.0.1:8443/"},
        {"HTTPS://Vault.example.org", "HTTPS://Vault.example.org/", "HTTPS://Vault.example.org/"},
        {"https://v.example.org/app/", "https://v.example.org/app/", "https://v.example.org/app/"},
        {"http://v.example.org", "http://v.example.org/", "http://v.example.org/"},
        {"Http://v.example.org/", "Http://v.example.org/", "Http://v.example.org/"},
        // Only a leading scheme counts: "http" in a path or a host name does not.
        {"vault.example.org/httpapi", "vault.example.org/httpapi/", "https://vault.example.org/httpapi/"},
        {"vault.example.com/http/", "vault.example.com/http/", "https://vault.example.com/http/"},
        {"vault.example.com/https://x", "vault.example.com/https://x/", "https://vault.example.com/https://x/"},
        {"httpvault.example.org", "httpvault.example.org/", "https://httpvault.example.org/"},
        {"http:/vault.example.org", "http:/vault.example.org/", "https://http:/vault.example.org/"},
        // Another scheme is kept, for the session to refuse (UrlSchemeError), not taken for a host.
        {"ftp://vault.example.org", "ftp://vault.example.org/", "ftp://vault.example.org/"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.in);
        Vlt session(QString::fromUtf8(c.in), {}, {}, {});
        EXPECT_EQ(session.PureURL(), QString::fromUtf8(c.pure));
        EXPECT_EQ(session.BaseURL(), QString::fromUtf8(c.base));
        // Constructing a session sends nothing: it is not connected and holds no error code.
        EXPECT_FALSE(session.IsConnected());
        EXPECT_EQ(session.ErrorCode(), 0);
    }
}

// Only http and https pass; a host and a port are no scheme.
TEST(NormalizeUrl, OnlyHttpAndHttpsAreSpoken) {
    // UrlSchemeError is empty for http and https in any letter case and for input without "://",
    // so "localhost:8080" is not read as the scheme "localhost". Any other scheme is named in the
    // message together with its "://".
    const std::pair<const char*, const char*> cases[] = {
        {"https://v.example.org", ""},
        {"HTTP://v.example.org", ""},
        {"v.example.org:8443/app", ""},
        {"localhost:8080", ""},
        {"ftp://v.example.org", "The server address must start with https:// or http://, not ftp://"},
        {"file:///etc/passwd", "The server address must start with https:// or http://, not file://"},
        {"git+ssh://v.example.org", "The server address must start with https:// or http://, not git+ssh://"},
    };
    for (const auto& [url, error] : cases) {
        SCOPED_TRACE(url);
        EXPECT_EQ(vlt::UrlSchemeError(QString::fromUtf8(url)), QString::fromUtf8(error));
    }
    // Refused by the session before any request: nothing listens on port 1.
    Vlt session(QStringLiteral("ftp://127.0.0.1:1/"), {}, {}, {});
    EXPECT_FALSE(session.Connect());
    EXPECT_EQ(session.ErrorCode(), vlt::ErrorClient);
    EXPECT_EQ(session.ErrorMsg(), QStringLiteral("The server address must start with https:// or http://, not ftp://"));
    // NoAnswer stays false, which keeps a refused scheme apart from a server that could not be
    // reached.
    EXPECT_FALSE(session.NoAnswer());
}

// A login is refused only when the redirect location holds both "static/login.page" and "failed",
// in any letter case and in either order. For example, "/home?failed=1" has only "failed" and is
// accepted, while "failed/static/login.page" has both and is refused.
TEST(IsLoginAccepted, BothMarkersNeeded) {
    struct Case {
        const char* location;
        bool accepted;
    } cases[] = {
        {"", true},
        {"/", true},
        {"/static/login.page", true},
        {"/home?failed=1", true},
        {"/static/login.page?failed=1", false},
        {"https://x/STATIC/Login.Page?FAILED", false},
        {"failed/static/login.page", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(IsLoginAccepted(QString::fromUtf8(c.location)), c.accepted) << c.location;
    }
}

// formEncode keeps ASCII letters, digits and "*-._", turns a space into "+", and writes every
// other UTF-8 byte as %XX in upper-case hex. "~" is escaped too, é becomes two escapes, and a
// four-byte UTF-8 character becomes four.
TEST(FormEncoding, KeepsOnlyUnreservedCharacters) {
    struct Case {
        QString in;
        QByteArray out;
    } cases[] = {
        {QStringLiteral("AZaz09*-._"), "AZaz09*-._"},
        {QStringLiteral("a b"), "a+b"},
        {QStringLiteral("&=+/%~!'()"), "%26%3D%2B%2F%25%7E%21%27%28%29"},
        {QStringLiteral("System\\alice"), "System%5Calice"},
        {u(u"\u00e9\u20ac"), "%C3%A9%E2%82%AC"},
        {u(u"\U0001F600"), "%F0%9F%98%80"},
        // A line break or NUL stays inside its own field.
        {QString::fromUtf16(u"a\r\nb\0c", 6), "a%0D%0Ab%00c"},
        {QString(), ""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(formEncode(c.in), c.out) << c.out.constData();
    }
}

// loginFields sends username, domain, login and password in that order, with login joining domain
// and user by a backslash (%5C once encoded). With an empty domain only login (the bare user) and
// password are sent, and an empty password still appears as "password=".
TEST(FormEncoding, LoginFieldsInServerOrder) {
    EXPECT_EQ(formBody(loginFields(QStringLiteral("Sys tem"), QStringLiteral("al&ice"), QStringLiteral("p=w+d"))),
              QByteArray("username=al%26ice&domain=Sys+tem&login=Sys+tem%5Cal%26ice&password=p%3Dw%2Bd"));
    EXPECT_EQ(formBody(loginFields(QString(), QStringLiteral("alice"), QString())),
              QByteArray("login=alice&password="));
}

// quotedPrintable writes "=" as =3D, a trailing space as =20 while an inner space stays, and each
// non-ASCII byte as =XX. A 100-character line is split after 75 characters by the soft break
// "=\r\n".
TEST(QuotedPrintable, EncodesWhatPlainTextCannotCarry) {
    EXPECT_EQ(quotedPrintable("key"), QByteArray("key"));
    EXPECT_EQ(quotedPrintable("a=b c "), QByteArray("a=3Db c=20"));
    EXPECT_EQ(quotedPrintable(u(u"\u00e9").toUtf8()), QByteArray("=C3=A9"));
    const QByteArray longKey(100, 'k');
    EXPECT_EQ(quotedPrintable(longKey), QByteArray(75, 'k') + "=\r\n" + QByteArray(25, 'k'));
}

TEST(JsonText, EscapesAsTheServerExpects) {
    struct Case {
        QString in;
        QByteArray out;
    } cases[] = {
        {QString(), R"("")"},
        {QStringLiteral("plain ASCII ~"), R"("plain ASCII ~")"},
        {QStringLiteral("\"\\/"), R"("\"\\\/")"},
        {QStringLiteral("\b\f\n\r\t"), R"("\b\f\n\r\t")"},
        {QString::fromUtf16(u"\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001F\x7f\""},
        {u(u"\u00e9\u20ac\u00ff"), R"("\u00E9\u20AC\u00FF")"},
        {u(u"\U0001F600"), R"("\uD83D\uDE00")"},
        {QStringLiteral("https://x.org/a?b=c&d"), R"("https:\/\/x.org\/a?b=c&d")"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(jsonString(c.in), c.out) << c.out.constData();
        // Whatever went in reads back the same through a standard parser.
        const QByteArray wrapped = "{\"v\":" + c.out + "}";
        // Each escaped form must parse back through Qt's JSON reader to exactly the input, NUL and
        // surrogates included.
        EXPECT_EQ(QJsonDocument::fromJson(wrapped).object().value(QStringLiteral("v")).toString(), c.in);
    }
}

// jsonMemberText gives a string as it is, numbers and booleans as text, null as "null", and
// objects, arrays or missing members as empty; 12345678901 stays whole beyond int range.
TEST(JsonText, MemberText) {
    const QJsonObject o = QJsonDocument::fromJson(
                              R"({"s":"x","i":42,"n":-7,"f":1.5,"t":true,"nul":null,"o":{},"a":[1],"big":12345678901})")
                              .object();
    struct Case {
        const char* member;
        const char* text;
    } cases[] = {{"s", "x"},      {"i", "42"}, {"n", "-7"}, {"f", "1.5"},           {"t", "true"},
                 {"nul", "null"}, {"o", ""},   {"a", ""},   {"big", "12345678901"}, {"missing", ""}};
    for (const Case& c : cases) {
        EXPECT_EQ(jsonMemberText(o.value(QLatin1StringView(c.member))), QString::fromUtf8(c.text)) << c.member;
    }
}

// A number is read as the text it was sent as; Qt's own reader would make 12 of "12.0".
TEST(JsonText, AnswersKeepNumbersAsTheirText) {
    struct Case {
        const char* json;
        bool readable;
        const char* idText;
    } cases[] = {
        {R"({"id":12})", true, "12"},
        {R"({"id":12.0})", true, "12.0"},
        {R"({"id":1e2})", true, "1e2"},
        {R"({"id":-1.5E-3})", true, "-1.5E-3"},
        {R"({"id":" 12"})", true, " 12"},
        {R"({"id":"+21"})", true, "+21"},
        {R"({"id":true})", true, "true"},
        {R"({"id":null})", true, "null"},
        {R"({"s":"a \"1.0\" b\\","id":[1.0,{"x":2}],"z":3})", true, ""},
        {"{ \"id\" :\t-0 }", true, "-0"},
        {R"({"id":1.})", false, ""},
        {R"({"id":.5})", false, ""},
        {R"({"id":012})", false, ""},
        {R"({"id":+1})", false, ""},
        {R"({"id":-})", false, ""},
        {R"({12:1})", false, ""},
        {R"({"id":1 2})", false, ""},
        {R"({"id":"open)", false, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.json);
        QJsonParseError error{};
        const QJsonDocument document = parseAnswer(QByteArray(c.json), &error);
        EXPECT_EQ(error.error == QJsonParseError::NoError, c.readable) << error.errorString().toStdString();
        EXPECT_EQ(jsonMemberText(document.object().value(QLatin1StringView("id"))), QString::fromUtf8(c.idText));
    }
    // The other members are all there, numbers as their text too.
    const QJsonObject o = parseAnswer(R"({"s":"a \"1.0\" b\\","id":[1.0,{"x":2}],"z":3})").object();
    EXPECT_EQ(o.value(QLatin1StringView("s")).toString(), QStringLiteral("a \"1.0\" b\\"));
    EXPECT_EQ(o.value(QLatin1StringView("id")).toArray().at(0).toString(), QStringLiteral("1.0"));
    EXPECT_EQ(o.value(QLatin1StringView("z")).toString(), QStringLiteral("3"));
    // A parse error names the byte of the answer as it came, before the numbers were quoted.
    QJsonParseError error{};
    (void)parseAnswer(R"({"a":1,"b":2,"c":x})", &error);
    // The bad value x sits at byte 17 of the answer as sent; quoting the two numbers before it
    // would have moved it by four, so the offset refers to the original bytes.
    EXPECT_EQ(error.offset, 17);
    (void)parseAnswer(R"({"a":1,"b":2.})", &error);
    EXPECT_EQ(error.error, QJsonParseError::IllegalNumber);
    // In {"a":1,"b":2.} the number "2." starts at byte 11, and that start is the reported offset
    // for IllegalNumber.
    EXPECT_EQ(error.offset, 11);
}

// decimalInt takes an optional leading minus and ASCII digits only, leading zeros included, and
// the value must fit in int: 2147483648 is one past the largest int. Spaces, "+", hex, full-width
// digits and empty text give nullopt. The minimum is written as -2147483647 - 1 because the
// literal 2147483648 does not fit in an int.
TEST(JsonText, DecimalIntIsStrict) {
    struct Case {
        QString text;
        std::optional<int> value;
    } cases[] = {
        {QStringLiteral("12"), 12},
        {QStringLiteral("-7"), -7},
        {QStringLiteral("007"), 7},
        {QStringLiteral("2147483647"), 2147483647},
        {QStringLiteral("-2147483648"), -2147483647 - 1},
        {QStringLiteral("2147483648"), std::nullopt},
        {QStringLiteral("12.0"), std::nullopt},
        {QStringLiteral("1e2"), std::nullopt},
        {QStringLiteral(" 12"), std::nullopt},
        {QStringLiteral("12 "), std::nullopt},
        {QStringLiteral("+21"), std::nullopt},
        {QStringLiteral("-"), std::nullopt},
        {QString(), std::nullopt},
        {QStringLiteral("0x10"), std::nullopt},
        {u(u"\uFF11\uFF12"), std::nullopt}, // full-width digits
        {QStringLiteral("99999999999999999999"), std::nullopt},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(decimalInt(c.text), c.value) << c.text.toStdString();
    }
}

// The sample packs quotes, non-ASCII text, a character outside the BMP, "&", "=", "+", a
// backslash, CR LF and a tab into the fields, so each body test meets every escape.
AccountRecord sampleAccount() {
    AccountRecord a;
    a.title = u(u"Bank \"Caf\u00e9\" \U0001F600");
    a.url = QStringLiteral("https://bank.example/login");
    a.userName = QStringLiteral("me&you=us");
    a.password = QStringLiteral("p+w\\d\n");
    a.notes = QStringLiteral("line1\r\nline2\ttab");
    a.tags = QStringLiteral("Internet");
    a.description = QStringLiteral("desc");
    return a;
}

TEST(RecordBodies, AccountBodyExact) {
    // accountToJson writes its members in a fixed order after "template":"account" and repeats the
    // password as passwordRe.
    EXPECT_EQ(accountToJson(sampleAccount()),
              QByteArray(R"({"template":"account","name":"Bank \"Caf\u00E9\" \uD83D\uDE00",)"
                         R"("serverAddress":"https:\/\/bank.example\/login","loginName":"me&you=us",)"
                         R"("description":"desc","tags":"Internet","note":"line1\r\nline2\ttab",)"
                         R"("password":"p+w\\d\n","passwordRe":"p+w\\d\n"})"));
    // Empty fields are empty strings, never null or missing.
    EXPECT_EQ(accountToJson(AccountRecord{}),
              QByteArray(R"({"template":"account","name":"","serverAddress":"","loginName":"","description":"",)"
                         R"("tags":"","note":"","password":"","passwordRe":""})"));
}

TEST(RecordBodies, FileBodyExact) {
    AccountRecord a = sampleAccount();
    a.attachments = {{QStringLiteral("C:\\docs\\a.txt"), 1, nullptr}, {QStringLiteral("b.bin"), 1, nullptr}};
    // Index 1 names the record "title - file_2" and takes attachment 1's file name. sec-note is
    // the secure note built from the address, the login and the password, each line ending in CR
    // LF.
    EXPECT_EQ(fileToJson(a, 1, QStringLiteral("k/y")),
              QByteArray(R"({"template":"file","name":"Bank \"Caf\u00E9\" \uD83D\uDE00 - file_2","description":"desc",)"
                         R"("file":"b.bin","access_key":"k\/y","note":"line1\r\nline2\ttab","tags":"Internet",)"
                         R"("sec-note":"Address = https:\/\/bank.example\/login\r\nLogin = me&you=us\r\n)"
                         R"(Password = p+w\\d\n\r\n"})"));
}

TEST(RecordBodies, SecureNoteAndNames) {
    AccountRecord a;
    // secureNote writes one "Name = value\r\n" line for each non-empty field, in the order
    // Address, Login, Password, and is empty when all of them are empty.
    EXPECT_EQ(secureNote(a), QString());
    a.password = QStringLiteral("pw");
    EXPECT_EQ(secureNote(a), QStringLiteral("Password = pw\r\n"));
    a.url = QStringLiteral("u");
    EXPECT_EQ(secureNote(a), QStringLiteral("Address = u\r\nPassword = pw\r\n"));

    // fileRecordName keeps the bare title for index 0 and adds " - file_N" with N = index + 1 for
    // the others, so 2 gives file_3.
    EXPECT_EQ(fileRecordName(QStringLiteral("T"), 0), QStringLiteral("T"));
    EXPECT_EQ(fileRecordName(QStringLiteral("T"), 2), QStringLiteral("T - file_3"));
}

// bareFileName keeps the text after the last "/" or "\", drops a leading letter-and-colon drive,
// and skips trailing separators; when nothing is left it gives "attachment". A colon that does not
// follow a single drive letter, as in "1:x" or "report: final.txt", is kept.
TEST(RecordBodies, MultipartFileNameIsNeverEmpty) {
    struct Case {
        const char* name;
        const char* fileName;
    } cases[] = {
        {"plain", "plain"},
        {"C:\\x\\y/z.txt", "z.txt"},
        {"/home/me/a.txt", "a.txt"},
        {"C:a.txt", "a.txt"},
        {"d:\\", "attachment"},
        {"C:", "attachment"},
        {"scans/", "scans"},
        {"docs\\scans\\\\", "scans"},
        {"/", "attachment"},
        {"", "attachment"},
        {"report: final.txt", "report: final.txt"},
        {"1:x", "1:x"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bareFileName(QString::fromUtf8(c.name)), QString::fromUtf8(c.fileName)) << c.name;
    }
}

// A body is recognised when it starts with "err," in any letter case, keeping the rest untrimmed,
// or when it is a JSON msg array whose error entry has a message; with two such entries the first
// one is used. A warning, a missing message, an empty array, a non-object entry, HTML, broken JSON
// or no body returns false.
TEST(ServerErrorBody, RecognisedForms) {
    struct Case {
        QByteArray body;
        bool recognised;
        const char* message;
        const char* subject;
    } cases[] = {
        {"err, boom", true, " boom", ""},
        {"ERR,Boom", true, "Boom", ""},
        {"Err,", true, "", ""},
        {R"({"msg":[{"severity":"error","subject":"name","message":"m:account.name"}]})", true, "m:account.name",
         "name"},
        {R"({"msg":[{"severity":"ERROR","subject":"","message":"m:x"},{"severity":"ERROR","message":"second"}]})", true,
         "m:x", ""},
        {R"({"msg":[{"severity":"ERROR","message":"no subject"}]})", true, "no subject", ""},
        {R"({"msg":[{"severity":"WARNING","subject":"s","message":"m"}]})", false, "", ""},
        {R"({"msg":[{"severity":"ERROR","subject":"s"}]})", false, "", ""},
        {R"({"msg":[]})", false, "", ""},
        {R"({"msg":["ERROR"]})", false, "", ""},
        {R"({"msg":{"severity":"ERROR"}})", false, "", ""},
        {"<html><body>502 Bad Gateway</body></html>", false, "", ""},
        {"{\"msg\":[{\"severity\":\"ERROR\",\"message\":\"\xff\xfe\"", false, "", ""},
        {QByteArray(), false, "", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.body.constData());
        // e starts as "before" so each unrecognised row can show that parseServerError leaves the
        // message and the subject untouched.
        ServerError e{QStringLiteral("before"), QStringLiteral("before")};
        EXPECT_EQ(parseServerError(c.body, e), c.recognised);
        EXPECT_EQ(e.message, c.recognised ? QString::fromUtf8(c.message) : QStringLiteral("before"));
        EXPECT_EQ(e.subject, c.recognised ? QString::fromUtf8(c.subject) : QStringLiteral("before"));
    }
}

// A declared charset is followed; UTF-8 when none is declared or the name is unknown.
TEST(ServerErrorBody, DecodedWithTheDeclaredCharset) {
    struct Case {
        QByteArray body;
        QByteArray charset;
        QString message;
    } cases[] = {
        {"err,caf\xe9", "ISO-8859-1", u(u"caf\u00e9")},
        {"err,caf\xe9", "iso-8859-1", u(u"caf\u00e9")},
        {"err,\x80 5", "windows-1252", u(u"\u20ac 5")},
        {"{\"msg\":[{\"severity\":\"ERROR\",\"message\":\"d\xe9j\xe0\"}]}", "latin1", u(u"d\u00e9j\u00e0")},
        {QByteArray("e\0r\0r\0,\0\xe9\0", 10), "UTF-16LE", u(u"\u00e9")},
        {"err,caf\xc3\xa9", "", u(u"caf\u00e9")},
        {"err,caf\xc3\xa9", "utf-8", u(u"caf\u00e9")},
        {"err,caf\xc3\xa9", "no-such-charset", u(u"caf\u00e9")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.charset.constData());
        ServerError e;
        ASSERT_TRUE(parseServerError(c.body, e, c.charset));
        EXPECT_EQ(e.message, c.message) << e.message.toStdString();
    }
}

// Two hundred thousand nested brackets must simply come back unrecognised, without the process
// crashing.
TEST(ServerErrorBody, DeepNestingDoesNotCrash) {
    const QByteArray deep = "{\"msg\":" + QByteArray(200000, '[') + QByteArray(200000, ']') + "}";
    ServerError e;
    EXPECT_FALSE(parseServerError(deep, e));
}

} // namespace

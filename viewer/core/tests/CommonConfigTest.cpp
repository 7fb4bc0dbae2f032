// Common settings: the language from "commonconfig.ini" (or the install file),
// the derived values, the printed listing, and the deployment settings, which
// have no built-in values and whose secret is never printed. The settings
// object is a process singleton, so each case runs in a child process.
#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QSettings>

#include <iostream>
#include <sys/stat.h>

#include "core/CommonConfig.h"
#include "testing/Scenario.h"
#include "testing/TempHome.h"

// The damaged-file case makes Qt ask for an impossible allocation; the address
// sanitizer answers it with null as the C library does (Qt then throws
// bad_alloc) instead of ending the process.
extern "C" const char* __asan_default_options()
{
    // The sanitizer runtime looks this function up by its C name when the process starts. In a
    // build without the sanitizer nothing calls it.
    return "allocator_may_return_null=1";
}

namespace {

// The parts are joined without a separator, so qivRoot() has to end with a slash. The other paths
// built from it below rely on the same.
std::string iniPath(const qivtest::TempHome& home)
{
    return home.qivRoot() + "common/commonconfig.ini";
}

// Child: optional argv[1] = working folder; prints the fields as key=value.
int dumpConfig(int argc, char** argv)
{
    // The folder has to change before the settings are first asked for, because the install file
    // "config.ini" is looked for in the working folder.
    if (argc > 1)
        QDir::setCurrent(QString::fromLocal8Bit(argv[1]));
    const CCommonConfig* c = GetCommonConfig();
    // The settings print their own listing to the same output, so each line here starts with "@"
    // to tell the two apart. The secret is printed on purpose, since a test can only compare it
    // through this output. Flags come out as 0 or 1.
    std::cout << "@language=" << c->language().toStdString() << "\n"
              << "@warn=" << c->enable_warn_english_only << "\n"
              << "@edu_path=" << c->url_education_path.toStdString() << "\n"
              << "@edu_files=" << c->url_education_files.toStdString() << "\n"
              << "@edu_folder=" << c->education_download_folder.toStdString() << "\n"
              << "@url_base=" << c->url_base.toStdString() << "\n"
              << "@sw=" << c->url_sw_version.toStdString() << "\n"
              << "@secret=" << c->secret_access_key.toStdString() << "\n"
              << "@key_id=" << c->access_key_id.toStdString() << "\n"
              << "@region=" << c->region.toStdString() << "\n"
              << "@mail=" << c->email_qiv.toStdString() << "|" << c->email_qiv_tier.toStdString() << "\n"
              << "@link=" << c->link_info.toStdString() << "\n"
              << "@country=" << c->countryName().toStdString() << "\n"
              << "@allow_cpu=" << CCommonConfig::allowCpuOpenClDevices() << std::endl;
    return 0;
}

// Returns the text between "@name=" and the end of that line: with "@region=eu-2" in the output,
// "region" gives "eu-2". An absent line gives "<missing>", so it can't pass for a value that is
// present but empty.
std::string field(const std::string& out, const std::string& name)
{
    const std::string tag = "@" + name + "=";
    const auto at = out.find(tag);
    if (at == std::string::npos)
        return "<missing>";
    // Without a closing line break, end is npos and the length below becomes huge; substr then
    // cuts it at the end of the text.
    const auto end = out.find('\n', at);
    return out.substr(at + tag.size(), end - at - tag.size());
}

} // namespace

QIV_SCENARIO(common_dump)
{
    return dumpConfig(argc, argv);
}

// The printed value comes from the settings object in memory. Whether it also reached the file is
// for the parent test to check after this process has ended.
QIV_SCENARIO(common_set_language)
{
    GetCommonConfig()->setLanguage(QStringLiteral("de"));
    std::cout << "@language=" << GetCommonConfig()->language().toStdString() << std::endl;
    return 0;
}

// With neither settings file present, checks the built-in values, the empty deployment values and
// the order of the printed listing.
TEST(CommonConfig, DefaultsWithoutAnyFile)
{
    qivtest::TempHome home;
    // The empty home is also the working folder, so a "config.ini" lying where the tests were
    // started can't supply a language.
    const auto r = qivtest::runScenario("common_dump", home.env(), {home.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(field(r.out, "language"), "en");
    EXPECT_EQ(field(r.out, "warn"), "0");
    EXPECT_EQ(field(r.out, "country"), "International");
    EXPECT_EQ(field(r.out, "allow_cpu"), "0");
    // Deployment values have no built-in content.
    EXPECT_EQ(field(r.out, "secret"), "");
    EXPECT_EQ(field(r.out, "key_id"), "");
    EXPECT_EQ(field(r.out, "region"), "");
    EXPECT_EQ(field(r.out, "url_base"), "https://./");
    EXPECT_EQ(field(r.out, "edu_path"), "https://./software/mardoxa/qiv/education/en/");
    EXPECT_EQ(field(r.out, "edu_files"), "https://./software/mardoxa/qiv/education/en/files.txt");
    EXPECT_EQ(field(r.out, "edu_folder"), home.qivRoot() + "scan/education/en/");
    // Construction neither creates the file nor the folder.
    struct stat st {};
    EXPECT_NE(::stat((home.qivRoot() + "common").c_str(), &st), 0);
    // The listing, in order, on the process's own output.
    const char* const labels[] = {"INSTALL_CONFIG_FILE: ", "COMMON_CONFIG_FILE : ", "country                  : ",
                                  "build_identifier         : (I)", "language                 : en",
                                  "enable_facebook          : 0", "enable_p3din             : 1",
                                  "enable_warn_english_only : 0", "enable_version_info_only : 0",
                                  "enable_sms_service       : 0", "bucket_name              : ",
                                  "url_host                 : ", "url_base                 : https://./",
                                  "url_education_path       : ", "url_education_files      : ",
                                  "education_download_folder: ", "url_support              : software/mardoxa/qiv/support/",
                                  "url_sw_version           : https://./software/mardoxa/qiv/",
                                  "region                   : ", "qiv_download_name        : QIV.dmg",
                                  "ini_name                 : setup_mac.ini", "email_qiv                : ",
                                  "email_qiv_tier           : "};
    // Each search starts one character after the start of the previous match, so a label that is
    // printed too early is not found and the order is checked along with the presence.
    size_t pos = 0;
    for (const char* label : labels) {
        const size_t at = r.out.find(label, pos);
        ASSERT_NE(at, std::string::npos) << label << "\n" << r.out;
        // A label must open its line; a match in the middle of another line fails here. The test
        // for 0 comes first because there is no character before the start of the text.
        EXPECT_TRUE(at == 0 || r.out[at - 1] == '\n') << label;
        pos = at + 1;
    }
    EXPECT_NE(r.out.find("COMMON_CONFIG_FILE : " + iniPath(home)), std::string::npos);
}

TEST(CommonConfig, LanguageVariants)
{
    // One combination of the two files with the values expected from it. A null content means that
    // file is not created at all, which is different from a file without the Language key.
    struct Case
    {
        const char* common;  // commonconfig.ini content, or null
        const char* install; // config.ini of the working folder, or null
        const char* language;
        const char* warn;
        // The part of the language before the underscore, used in the education address and
        // folder: "zh_CN" gives "zh". Letter case is kept, so "EN" stays "EN".
        const char* lang2;
        // Whether the "changing education language" line is expected. It appears just where the
        // shortened language differs from the full one, as with "en_GB" and "en".
        bool changedLine;
    };
    // The common file wins when both name a language. The install file is used when the common
    // file lacks the key and also when there is no common file.
    const Case cases[] = {
        {"Language=zh_CN\n", nullptr, "zh_CN", "1", "zh", true},
        {"Language=EN\n", nullptr, "EN", "1", "EN", false}, // case-sensitive comparison
        {"Language=de\n", "Language=fr\n", "de", "1", "de", false},
        {"Other=1\n", "Language=fr\n", "fr", "1", "fr", false}, // fallback file
        {nullptr, "Language=it\n", "it", "1", "it", false},
        {"Language=en_GB\n", nullptr, "en_GB", "0", "en", true},
    };
    for (const Case& c : cases) {
        qivtest::TempHome home;
        if (c.common) {
            ASSERT_TRUE(qivtest::writeFile(iniPath(home), c.common));
        }
        const std::string work = home.path() + "/work";
        // Creates the work folder even for cases without "config.ini"; the child needs it to exist
        // to make it the working folder.
        ASSERT_TRUE(qivtest::writeFile(work + "/placeholder", ""));
        if (c.install) {
            ASSERT_TRUE(qivtest::writeFile(work + "/config.ini", c.install));
        }
        const auto r = qivtest::runScenario("common_dump", home.env(), {work});
        ASSERT_EQ(r.exitCode, 0) << r.err;
        EXPECT_EQ(field(r.out, "language"), c.language);
        EXPECT_EQ(field(r.out, "warn"), c.warn) << c.language;
        EXPECT_EQ(field(r.out, "edu_path"), std::string("https://./software/mardoxa/qiv/education/") + c.lang2 + "/");
        EXPECT_EQ(field(r.out, "edu_folder"), home.qivRoot() + "scan/education/" + c.lang2 + "/");
        // Compares presence with the flag, so an unexpected line fails as well as a missing one.
        // The line break in the searched text keeps "en" from matching a longer name such as
        // "en_GB".
        EXPECT_EQ(r.out.find(std::string("changing education language to: ") + c.lang2 + "\n") != std::string::npos,
                  c.changedLine)
            << r.out;
        // The install path follows the working folder and is listed even in the cases where no
        // such file was written.
        EXPECT_NE(r.out.find(std::string("INSTALL_CONFIG_FILE: ") + work + "/config.ini"), std::string::npos);
    }
}

TEST(CommonConfig, SetLanguageWritesTheFileAndKeepsOtherKeys)
{
    qivtest::TempHome home;
    // The file starts without a Language key, so the save has to add one beside a key of the
    // general group and one inside a section.
    ASSERT_TRUE(qivtest::writeFile(iniPath(home), "gpu_device_id=3\n[Deployment]\nregion=eu-1\n"));
    const auto r = qivtest::runScenario("common_set_language", home.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(field(r.out, "language"), "de");
    // Opened only after the child has ended, so the values come from what it left on disk.
    QSettings ini(QString::fromStdString(iniPath(home)), QSettings::IniFormat);
    EXPECT_EQ(ini.value("Language").toString(), QStringLiteral("de"));
    EXPECT_EQ(ini.value("gpu_device_id").toInt(), 3);
    EXPECT_EQ(ini.value("Deployment/region").toString(), QStringLiteral("eu-1"));

    // Also when neither the file nor its folder existed.
    qivtest::TempHome fresh;
    const auto r2 = qivtest::runScenario("common_set_language", fresh.env());
    ASSERT_EQ(r2.exitCode, 0) << r2.err;
    QSettings ini2(QString::fromStdString(iniPath(fresh)), QSettings::IniFormat);
    EXPECT_EQ(ini2.value("Language").toString(), QStringLiteral("de"));
}

// Runs the same files twice, first with a private key file and then with a readable one, so that
// only the permission bits differ between the two results.
TEST(CommonConfig, DeploymentSettingsAndSecretKeyFile)
{
    qivtest::TempHome home;
    // gpu_allow_cpu stands before the section header because keys after "[Deployment]" belong to
    // that group.
    ASSERT_TRUE(qivtest::writeFile(iniPath(home),
                                   "gpu_allow_cpu=true\n[Deployment]\nbucket_name=bkt\nurl_host=store.example\n"
                                   "region=eu-2\naccess_key_id=AKIDEXAMPLE000000000\nemail_qiv=a@b.example\n"
                                   "email_qiv_tier=c@d.example\nlink_info=https://maker.example/\n"));
    const std::string keyFile = home.qivRoot() + "common/keystore.ini";
    const std::string secret = "s3ky7aC2KD8Vo4nw6lD0LW7Bd5eh2yD9SD4Cxacj";
    ASSERT_TRUE(qivtest::writeFile(keyFile, "secret_access_key=" + secret + "\n"));

    // The mode is set explicitly, so the result doesn't depend on the mode the file was created
    // with.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0600), 0);
    auto r = qivtest::runScenario("common_dump", home.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // Bucket "bkt" and host "store.example" are joined with a dot, and the software address is
    // built on top of this base.
    EXPECT_EQ(field(r.out, "url_base"), "https://bkt.store.example/");
    EXPECT_EQ(field(r.out, "sw"), "https://bkt.store.example/software/mardoxa/qiv/");
    EXPECT_EQ(field(r.out, "region"), "eu-2");
    EXPECT_EQ(field(r.out, "mail"), "a@b.example|c@d.example");
    EXPECT_EQ(field(r.out, "link"), "https://maker.example/");
    EXPECT_EQ(field(r.out, "allow_cpu"), "1");
    EXPECT_EQ(field(r.out, "secret"), secret);
    // The listing shows neither key.
    const std::string listing = r.out.substr(0, r.out.find("\n@"));
    EXPECT_EQ(listing.find(secret), std::string::npos);
    EXPECT_EQ(listing.find("AKIDEXAMPLE000000000"), std::string::npos);
    EXPECT_EQ(r.err.find(secret), std::string::npos);

    // A key file others may read is not used.
    ASSERT_EQ(::chmod(keyFile.c_str(), 0644), 0);
    r = qivtest::runScenario("common_dump", home.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // The key file still has the same content, so the empty value can only come from its new mode.
    // The run itself still succeeds.
    EXPECT_EQ(field(r.out, "secret"), "");
    EXPECT_EQ(r.err.find(secret), std::string::npos);
}

// Qt decodes "@Variant(...)" values by the sizes they declare: a list of
// 2^31 - 1 elements makes QSettings throw from its allocation. A file like
// that is ignored (defaults, nothing written), not the end of the process.
TEST(CommonConfig, AFileWithAValueThatDoesNotDecodeIsIgnoredAndKept)
{
    qivtest::TempHome home;
    // The doubled backslashes reach the file as single ones, which the ini format reads as
    // escapes. The other keys are valid, so the test can tell whether they are dropped too.
    const std::string damaged = "Language=de\ngpu_allow_cpu=true\n[Deployment]\nbucket_name=bkt\n"
                                "url_host=@Variant(\\0\\0\\0\\t\\x7f\\xff\\xff\\xff)\n";
    ASSERT_TRUE(qivtest::writeFile(iniPath(home), damaged));
    auto r = qivtest::runScenario("common_dump", home.env(), {home.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    // One bad value discards the whole file: the language is "en" although "de" is readable, and
    // the bucket and the CPU flag are ignored as well.
    EXPECT_EQ(field(r.out, "language"), "en");
    EXPECT_EQ(field(r.out, "url_base"), "https://./");
    EXPECT_EQ(field(r.out, "allow_cpu"), "0");
    EXPECT_NE(r.err.find("does not decode"), std::string::npos) << r.err;

    // Setting a language normally writes the file. Here it must not, since a rewrite would lose
    // the user's other keys; the content has to stay the same byte for byte.
    r = qivtest::runScenario("common_set_language", home.env());
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(qivtest::readFile(iniPath(home)), damaged);

    // The same keys with a value that decodes are read as usual.
    ASSERT_TRUE(qivtest::writeFile(iniPath(home), "Language=de\n[Deployment]\nbucket_name=bkt\n"
                                                  "url_host=@Variant(\\0\\0\\0\\n\\0\\0\\0\\0)\n"));
    r = qivtest::runScenario("common_dump", home.env(), {home.path()});
    ASSERT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(field(r.out, "language"), "de");
    // The bucket is taken and the host adds nothing, which leaves "bkt", the dot and the slash.
    EXPECT_EQ(field(r.out, "url_base"), "https://bkt./");
}

// The relay's server certificate: what a new one holds, when an existing one is
// kept byte for byte, and when it is replaced.
#include "LuaFixture.h"

#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>

using namespace kwatest;

namespace {

struct Deleter {
    void operator()(X509* x) const { X509_free(x); }
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
    void operator()(FILE* f) const { fclose(f); }
    void operator()(char* s) const { OPENSSL_free(s); }
};
template <typename T> using Owned = std::unique_ptr<T, Deleter>;

Owned<X509> LoadCertificate(const std::string& path) {
    Owned<FILE> file(fopen(path.c_str(), "rb"));
    return Owned<X509>(file ? PEM_read_X509(file.get(), nullptr, nullptr, nullptr) : nullptr);
}

std::string NameOf(X509_NAME* name) {
    Owned<char> text(X509_NAME_oneline(name, nullptr, 0));
    return text ? text.get() : "";
}

struct CertificateRecipe {
    const char* commonName = "Kestrel Ward Relay";
    const char* keyType = "RSA"; // or "EC"
    int bits = 2048;
    long notBeforeOffset = -60;
    long notAfterOffset = 3600;
};

// Writes a self-issued certificate (and its key) as another program would.
void WriteCertificate(const std::string& certPath, const std::string& keyPath,
                      const CertificateRecipe& recipe) {
    Owned<EVP_PKEY> key(std::string(recipe.keyType) == "EC"
                            ? EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256")
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(recipe.bits)));
    ASSERT_TRUE(key);
    Owned<X509> x(X509_new());
    X509_set_version(x.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
    X509_gmtime_adj(X509_getm_notBefore(x.get()), recipe.notBeforeOffset);
    X509_gmtime_adj(X509_getm_notAfter(x.get()), recipe.notAfterOffset);
    X509_set_pubkey(x.get(), key.get());
    X509_NAME* name = X509_get_subject_name(x.get());
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                               reinterpret_cast<const unsigned char*>(recipe.commonName), -1, -1,
                               0);
    X509_set_issuer_name(x.get(), name);
    ASSERT_GT(X509_sign(x.get(), key.get(), EVP_sha256()), 0);
    Owned<FILE> cert(fopen(certPath.c_str(), "wb"));
    Owned<FILE> keyFile(fopen(keyPath.c_str(), "wb"));
    ASSERT_TRUE(cert && keyFile);
    PEM_write_X509(cert.get(), x.get());
    PEM_write_PrivateKey(keyFile.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr);
}

} // namespace

class Certificate : public LuaFixture {
protected:
    std::string CertPath() const { return WorkDir() + "/kw_relay.pem"; }
    std::string KeyPath() const { return WorkDir() + "/kw_relay.key"; }

    // A first object makes the work directory; then the pair is replaced as described.
    void Prepare(const CertificateRecipe& recipe) {
        NewRelay();
        WriteCertificate(CertPath(), KeyPath(), recipe);
        cert_ = ReadFile(CertPath());
        key_ = ReadFile(KeyPath());
        KwaCore::Host::ClearRecords();
        Run("host.verbose(true)\nagain = SLB.RelayServer()");
    }
    bool Kept() const { return ReadFile(CertPath()) == cert_ && ReadFile(KeyPath()) == key_; }
    bool Replaced() const {
        return ReadFile(CertPath()) != cert_ && ReadFile(KeyPath()) != key_ &&
               LoadCertificate(CertPath()) != nullptr;
    }

    std::string cert_, key_;
};

TEST_F(Certificate, ANewCertificateHasItsFields) {
    NewRelay();
    Owned<X509> x = LoadCertificate(CertPath());
    ASSERT_TRUE(x);
    EXPECT_EQ(X509_get_version(x.get()), 2);
    EXPECT_EQ(ASN1_INTEGER_get(X509_get0_serialNumber(x.get())), 0);
    EXPECT_EQ(X509_get_signature_nid(x.get()), NID_sha256WithRSAEncryption);
    EXPECT_EQ(NameOf(X509_get_subject_name(x.get())), "/CN=Kestrel Ward Relay");
    EXPECT_EQ(NameOf(X509_get_issuer_name(x.get())), "/CN=Kestrel Ward Relay");
    EXPECT_EQ(X509_get_ext_count(x.get()), 0);
    int days = 0, seconds = 0;
    ASSERT_TRUE(
        ASN1_TIME_diff(&days, &seconds, X509_get0_notBefore(x.get()), X509_get0_notAfter(x.get())));
    EXPECT_EQ(days * 86400LL + seconds, 153792000LL);
    EXPECT_LE(X509_cmp_current_time(X509_get0_notBefore(x.get())), 0);

    EVP_PKEY* pub = X509_get0_pubkey(x.get());
    EXPECT_EQ(EVP_PKEY_get_base_id(pub), EVP_PKEY_RSA);
    EXPECT_EQ(EVP_PKEY_get_bits(pub), 2048);
    EXPECT_EQ(X509_verify(x.get(), pub), 1); // self-signed

    // The key loads without a pass phrase, matches the certificate, and only its
    // owner may read it.
    Owned<FILE> keyFile(fopen(KeyPath().c_str(), "rb"));
    Owned<EVP_PKEY> key(PEM_read_PrivateKey(keyFile.get(), nullptr, nullptr, (void*)""));
    ASSERT_TRUE(key);
    EXPECT_EQ(EVP_PKEY_eq(key.get(), pub), 1);
    EXPECT_EQ(FileMode(KeyPath()) & 077, 0u);
    EXPECT_NE(ReadFile(KeyPath()).find("-----BEGIN PRIVATE KEY-----"), std::string::npos);
}

TEST_F(Certificate, AGoodCertificateIsKeptByteForByte) {
    NewRelay();
    const std::string cert = ReadFile(CertPath()), key = ReadFile(KeyPath());
    Run("host.verbose(true)\nagain = SLB.RelayServer()");
    EXPECT_EQ(ReadFile(CertPath()), cert);
    EXPECT_EQ(ReadFile(KeyPath()), key);
    EXPECT_TRUE(HasLog(5, "Certificate already exist. No need to create again."));
    EXPECT_TRUE(HasLog(5, "Current RSA Key is 2048 bits (Expected 2048 bits)"));
}

TEST_F(Certificate, ReplacedOrKept) {
    const struct {
        const char* name;
        CertificateRecipe recipe;
        bool kept;
        int level;
        const char* message; // a wx log message the check leaves, or null
    } cases[] = {
        {"expired", {"Kestrel Ward Relay", "RSA", 2048, -7200, -3600}, false, 0, nullptr},
        {"not yet valid", {"Kestrel Ward Relay", "RSA", 2048, 3600, 7200}, false, 0, nullptr},
        {"1024-bit",
         {"Kestrel Ward Relay", "RSA", 1024, -60, 3600},
         false,
         5,
         "Current RSA Key is 1024 bits (Expected 2048 bits)"},
        {"4096-bit",
         {"Kestrel Ward Relay", "RSA", 4096, -60, 3600},
         true,
         5,
         "Current RSA Key is 4096 bits (Expected 2048 bits)"},
        {"EC key",
         {"Kestrel Ward Relay", "EC", 0, -60, 3600},
         false,
         1,
         "Certificate is not RSA key"},
        {"foreign EC", {"Somebody Else", "EC", 0, -60, 3600}, true, 0, nullptr},
        {"foreign 1024-bit", {"Other CA", "RSA", 1024, -60, 3600}, true, 0, nullptr},
        {"foreign expired", {"Other CA", "RSA", 2048, -7200, -3600}, false, 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Prepare(c.recipe);
        EXPECT_EQ(Kept(), c.kept);
        if (!c.kept) {
            EXPECT_TRUE(Replaced());
        }
        if (c.message) {
            EXPECT_TRUE(HasLog(c.level, c.message));
        }
        EXPECT_FALSE(HasLog(1, "CRelayServer::MakeCertificate() - Failed"));
        ResetLua();
    }
}

TEST_F(Certificate, AnUnreadableCertificateIsReplaced) {
    NewRelay();
    WriteFile(CertPath(), "this is not a certificate\n");
    const std::string key = ReadFile(KeyPath());
    KwaCore::Host::ClearRecords();
    Run("again = SLB.RelayServer()");
    EXPECT_TRUE(HasLog(1, "Load certificate fail"));
    EXPECT_TRUE(LoadCertificate(CertPath()));
    EXPECT_NE(ReadFile(KeyPath()), key);
    // The reader's error was left queued and is reported by the maker.
    bool drained = false;
    for (const auto& record : LogMessages())
        drained |=
            ToUtf8(record.message).rfind("CRelayServer::MakeCertificate() - OpenSSL ", 0) == 0;
    EXPECT_TRUE(drained);
}

TEST_F(Certificate, AHalfPairIsOverwrittenWithoutACheck) {
    NewRelay();
    unlink(KeyPath().c_str());
    WriteFile(CertPath(), "garbage");
    KwaCore::Host::ClearRecords();
    Run("again = SLB.RelayServer()");
    EXPECT_FALSE(HasLog(1, "Load certificate fail"));
    EXPECT_TRUE(LoadCertificate(CertPath()));
    EXPECT_TRUE(FileExists(KeyPath()));
}

TEST_F(Certificate, AFailedWriteRemovesBothFiles) {
    NewRelay();
    unlink(CertPath().c_str());
    unlink(KeyPath().c_str());
    // The certificate cannot be opened for writing: its path is a directory.
    MakeDirs(CertPath(), 0700);
    KwaCore::Host::ClearRecords();
    Run("again = SLB.RelayServer()");
    EXPECT_FALSE(FileExists(KeyPath()));
    EXPECT_TRUE(HasLog(1, "CRelayServer::MakeCertificate() - Failed"));
    bool certMessage = false;
    for (const auto& record : LogMessages())
        certMessage |=
            ToUtf8(record.message).rfind("CRelayServer::MakeCertificate() cert - ", 0) == 0;
    EXPECT_TRUE(certMessage);
    for (const auto& record : LogMessages()) {
        if (ToUtf8(record.message) == "CRelayServer::MakeCertificate() - Failed") {
            EXPECT_EQ(ToUtf8(record.function), "Relay::CRelayServer::MakeCertificate");
        }
    }
}

TEST_F(Certificate, LongPathsAreCutInTheOpenFailureMessage) {
    // A work directory whose key path is longer than 128 characters, made
    // unwritable by taking the key's name with a directory.
    const std::string home = Home() + "/" + std::string(120, 'h');
    MakeDirs(home, 0711);
    setenv("KWA_HOME", home.c_str(), 1);
    MakeDirs(home + "/plugins/relay/kw_relay.key", 0700);
    NewRelay();
    const std::string keyPath = home + "/plugins/relay/kw_relay.key";
    ASSERT_GT(keyPath.size(), 128u);
    bool found = false;
    for (const auto& record : LogMessages()) {
        const std::string message = ToUtf8(record.message);
        if (message.rfind("CRelayServer::MakeCertificate() key - ", 0) == 0) {
            found = true;
            EXPECT_EQ(message.find(keyPath), std::string::npos);
            EXPECT_NE(message.find(keyPath.substr(0, 128) + ": "), std::string::npos);
        }
    }
    EXPECT_TRUE(found);
}

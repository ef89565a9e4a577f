// SunPKCS11 (the JDK's PKCS#11 provider) imports an AES key into the token
// and reads it back: the import creates the key from its class, key type and
// value alone and then reads CKA_TOKEN, CKA_SENSITIVE and CKA_EXTRACTABLE.
// Usage: java AesImport.java <config file> <user PIN>
import java.security.KeyStore;
import java.security.Provider;
import java.security.Security;
import java.util.Arrays;
import javax.crypto.SecretKey;
import javax.crypto.SecretKeyFactory;
import javax.crypto.spec.SecretKeySpec;

public class AesImport {
  static int failures = 0;

  static void check(String what, boolean ok, Object detail) {
    System.out.println((ok ? "ok   " : "FAIL ") + what + (ok ? "" : ": " + detail));
    if (!ok) failures++;
  }

  public static void main(String[] args) throws Exception {
    Provider provider = Security.getProvider("SunPKCS11").configure(args[0]);
    // The provider logs in only to a token that asks for it (the FIPS slot):
    // a secret key is private by default, and private objects need the login.
    KeyStore store = KeyStore.getInstance("PKCS11", provider);
    store.load(null, args[1].toCharArray());
    byte[] raw = new byte[16];
    for (int i = 0; i < raw.length; i++) raw[i] = (byte) (0x30 + 7 * i);
    SecretKey imported = (SecretKey) SecretKeyFactory.getInstance("AES", provider)
        .translateKey(new SecretKeySpec(raw, "AES"));
    String text = imported.toString();
    System.out.println(text);
    check("the key lives in the token's provider", imported.getClass().getName().contains("P11"), imported.getClass());
    check("a session key", text.contains("session"), text);
    check("not sensitive", !text.contains("sensitive") || text.contains("not sensitive"), text);
    check("extractable", text.contains("extractable") && !text.contains("unextractable"), text);
    check("128 bits", text.contains("128 bits"), text);
    check("its value reads back", Arrays.equals(raw, imported.getEncoded()), Arrays.toString(imported.getEncoded()));
    System.out.println(failures + " failed checks");
    System.exit(failures == 0 ? 0 : 1);
  }
}
